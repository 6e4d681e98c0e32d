/*
 * Wraps a libopus encoder that turns up to one frame of samples into one packet. create sets up
 * the encoder and reads its look-ahead, and encode reuses the same frame and packet buffers on
 * each call, so a caller has to use or copy a packet before encoding again.
 */
#include "audio/opus_encoder.h"

#include <opus.h>

#include <algorithm>

#include "audio/stream.h"

namespace qb {

namespace {

constexpr int CHANNEL_COUNT = 1;

Failure<std::string> opus_error(std::string_view call, int code) {
  return fail("opus: " + std::string(call) + ": " + opus_strerror(code));
}

}  // namespace

void OpusFrameEncoder::Destroy::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

OpusFrameEncoder::OpusFrameEncoder(std::unique_ptr<OpusEncoder, Destroy> encoder, uint16_t pre_skip)
    : encoder_(std::move(encoder)),
      pre_skip_(pre_skip),
      frame_(FRAME_SAMPLES * CHANNEL_COUNT, 0.0f),
      packet_(MAX_PACKET_BYTES, 0) {}

Expected<OpusFrameEncoder> OpusFrameEncoder::create() {
  int error = OPUS_OK;
  // Owned from the start, so each early return below also destroys the encoder.
  std::unique_ptr<OpusEncoder, Destroy> encoder(
      opus_encoder_create(SAMPLE_RATE, CHANNEL_COUNT, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) {
    // A null encoder reported without an error code is treated as a failed allocation, so the
    // message still has a cause.
    return opus_error("opus_encoder_create", error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
  }
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(OPUS_BITRATE)); e != OPUS_OK) {
    return opus_error("OPUS_SET_BITRATE", e);
  }
  opus_int32 lookahead = 0;
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)); e != OPUS_OK) {
    return opus_error("OPUS_GET_LOOKAHEAD", e);
  }
  // Clamped so that the look-ahead fits the 16-bit field without wrapping.
  const auto pre_skip = static_cast<uint16_t>(std::clamp<opus_int32>(lookahead, 0, 65535));
  return OpusFrameEncoder(std::move(encoder), pre_skip);
}

Expected<std::span<const uint8_t>> OpusFrameEncoder::encode(std::span<const float> samples) {
  // Checked before the copy, which would otherwise run past the fixed frame buffer.
  if (samples.size() > frame_.size()) return opus_error("opus_encode_float", OPUS_BAD_ARG);
  std::copy(samples.begin(), samples.end(), frame_.begin());
  // Clears what the previous frame left behind: 600 samples are followed by 360 zeros, and empty
  // input encodes a whole frame of silence.
  std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(samples.size()), frame_.end(), 0.0f);
  const opus_int32 length =
      opus_encode_float(encoder_.get(), frame_.data(), static_cast<int>(frame_.size() / CHANNEL_COUNT),
                        packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (length < 0) return opus_error("opus_encode_float", length);
  return std::span<const uint8_t>(packet_.data(), static_cast<size_t>(length));
}

}  // namespace qb
