/*
 * Loads a whole RIFF/WAVE file into memory, walks its chunks to the first data chunk and averages
 * each frame into one float. The fmt chunk must come before the data, since its fields decide how
 * the samples are read. Problems come back as a failed result with a message.
 */
#include "tests/support/wav_file.h"

#include <cstring>
#include <fstream>

namespace qb::bench {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Lowest byte first: 0x34 0x12 gives 0x1234. Holds at most 4 bytes.
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

float sample_at(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == FORMAT_FLOAT) {
    float x;
    // Copied because `p` need not be aligned for a float.
    std::memcpy(&x, p, sizeof x);
    return x;
  }
  const int bytes = bits / 8;
  // Sign-extend from the sample's width, then scale to ±1.0.
  const auto value = static_cast<int32_t>(le(p, bytes) << (32 - bits));
  // For 16 bits, 0x4000 shifts to 0x40000000 and gives 0.5; 0x8000 gives -1.0.
  return static_cast<float>(value) / 2147483648.0f;
}

}  // namespace

Expected<MonoAudio> read_wav(const std::string& path) {
  // Opened at the end so that tellg gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("cannot open " + path);
  std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
    return fail("cannot read " + path);
  }
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return fail("not a WAV file");
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint8_t* chunk = file.data() + at;
    // A declared size beyond the end of the file is cut to the bytes left.
    const size_t size = std::min<size_t>(le(chunk + 4, 4), file.size() - at - 8);
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      format = static_cast<uint16_t>(le(body, 2));
      channels = static_cast<uint16_t>(le(body + 2, 2));
      rate = le(body + 4, 4);
      bits = static_cast<uint16_t>(le(body + 14, 2));
      // The extensible form keeps the actual format code in the first two bytes of its subformat
      // field.
      if (format == FORMAT_EXTENSIBLE && size >= 26)
        format = static_cast<uint16_t>(le(body + 24, 2));
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Without an earlier fmt chunk, channels is still 0 and the file is refused here.
      const bool supported = channels > 0 && rate > 0 &&
                             ((format == FORMAT_PCM && (bits == 16 || bits == 24 || bits == 32)) ||
                              (format == FORMAT_FLOAT && bits == 32));
      if (!supported) {
        return fail("unsupported WAV format");
      }
      const size_t frame_bytes = size_t{channels} * bits / 8;
      // The division drops an incomplete last frame: 10 bytes of 16-bit stereo make 2 frames of 4.
      MonoAudio audio{rate, std::vector<float>(size / frame_bytes)};
      for (size_t f = 0; f < audio.samples.size(); ++f) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c)
          sum += sample_at(body + f * frame_bytes + c * bits / 8, format, bits);
        audio.samples[f] = sum / static_cast<float>(channels);
      }
      return audio;
    }
    // Chunks are padded to even length: a size of 5 advances 14 bytes.
    at += 8 + size + (size & 1);
  }
  return fail("no audio data");
}

}  // namespace qb::bench
