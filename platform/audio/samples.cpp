/*
 * Turns device bytes into InputBuffer views. Native samples are viewed where they lie, while both
 * 24-bit layouts are first widened into words_, which the next 24-bit decode overwrites.
 */
#include "platform/audio/samples.h"

#include <cstring>

namespace qb::audio {

void sign_extend_24(std::span<int32_t> words) {
  for (int32_t& word : words) {
    // Shifting left as unsigned drops the undefined top byte; the signed shift back copies bit 23
    // downwards: 0xABFFFFFE becomes 0xFFFFFE00, then -2.
    word = static_cast<int32_t>(static_cast<uint32_t>(word) << 8) >> 8;
  }
}

void unpack_s24_3le(std::span<const uint8_t> bytes, std::span<int32_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = &bytes[i * 3];
    uint32_t low24 = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
    out[i] = static_cast<int32_t>(low24 << 8) >> 8;
  }
}

size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    default:
      return 4;
  }
}

size_t SampleDecoder::bytes_per_sample() const {
  return packing_ == Packing::Packed24 ? 3 : sample_bytes(format_);
}

InputBuffer SampleDecoder::decode(std::span<const uint8_t> bytes) {
  // Division drops a partial last sample: 10 packed bytes give 3 samples.
  size_t samples = bytes.size() / bytes_per_sample();
  switch (packing_) {
    case Packing::Native:
      return InputBuffer(format_, bytes.data(), samples);
    case Packing::Low24In32:
      words_.resize(samples);
      // Copying puts no alignment demand on the device's bytes.
      std::memcpy(words_.data(), bytes.data(), samples * 4);
      sign_extend_24(words_);
      break;
    case Packing::Packed24:
      words_.resize(samples);
      unpack_s24_3le(bytes, words_);
      break;
  }
  return InputBuffer(format_, words_.data(), samples);
}

}  // namespace qb::audio
