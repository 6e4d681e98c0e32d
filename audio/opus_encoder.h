#pragma once
// The Opus encoder of a dictation: 48 kHz mono, voice application,
// 32 kbit/s, one 20 ms frame at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

struct OpusEncoder;  // libopus

namespace qb {

inline constexpr size_t FRAME_SAMPLES = 960;  // 20 ms at 48 kHz
inline constexpr size_t MAX_PACKET_BYTES = 4000;
inline constexpr int32_t OPUS_BITRATE = 32000;

class OpusFrameEncoder {
 public:
  // The encoder, or "opus: {call}: {libopus's text}".
  static Expected<OpusFrameEncoder> create();

  // The encoder's look-ahead in 48 kHz samples: what a decoder skips.
  uint16_t pre_skip() const { return pre_skip_; }

  // Encodes at most FRAME_SAMPLES samples as one full frame, zero-padded.
  // The packet stays valid until the next call.
  Expected<std::span<const uint8_t>> encode(std::span<const float> samples);

 private:
  struct Destroy {
    void operator()(::OpusEncoder* encoder) const;
  };
  OpusFrameEncoder(std::unique_ptr<::OpusEncoder, Destroy> encoder, uint16_t pre_skip);

  std::unique_ptr<::OpusEncoder, Destroy> encoder_;
  uint16_t pre_skip_;
  std::vector<float> frame_;
  std::vector<uint8_t> packet_;
};

}  // namespace qb
