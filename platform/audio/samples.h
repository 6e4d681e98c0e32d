#pragma once
// Turning the raw bytes a device delivers into the layer's InputBuffer: 24-bit samples are
// sign-extended (ALSA S24_LE and PulseAudio s24-32le leave the top byte undefined) or
// unpacked from three bytes (S24_3LE) first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio/audio.h"

namespace qb::audio {

// How one sample of the stream format sits in the device's bytes.
enum class Packing {
  Native,    // the format's own native-endian type
  Low24In32, // 24 bits in the low bytes of a little-endian 32-bit word, top byte undefined
  Packed24,  // 24 bits in three little-endian bytes
};

// In place: each word's low 24 bits, sign-extended.
void sign_extend_24(std::span<int32_t> words);

// Three little-endian bytes per sample into sign-extended words; `out` holds bytes.size() / 3.
void unpack_s24_3le(std::span<const uint8_t> bytes, std::span<int32_t> out);

// Bytes of one sample of a stream format in its plain native form.
size_t sample_bytes(SampleFormat format);

class SampleDecoder {
 public:
  SampleDecoder(SampleFormat format, Packing packing) : format_(format), packing_(packing) {}

  size_t bytes_per_sample() const;
  // The samples in `bytes` (whole samples only). The view lives until the next call.
  InputBuffer decode(std::span<const uint8_t> bytes);

 private:
  SampleFormat format_;
  Packing packing_;
  std::vector<int32_t> words_;
};

}  // namespace qb::audio
