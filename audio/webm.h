#pragma once
// The dictation's file: WebM with one Opus track, written in pieces while the
// user speaks: the header first, then one cluster at a time. No seek head, no
// cues, no duration; the segment's size is unknown.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"

namespace qb {

inline constexpr size_t FRAMES_PER_CLUSTER = 25;  // 500 ms
inline constexpr uint64_t FRAME_MS = 20;

using EbmlId = std::span<const uint8_t>;

// The length of an element's data as an EBML variable-length integer, in the
// fewest bytes. Throws std::length_error("element too large for EBML") past
// 2^56 - 2.
std::vector<uint8_t> ebml_size(uint64_t length);
std::vector<uint8_t> ebml_element(EbmlId id, std::span<const uint8_t> data);
// An unsigned-integer element: big-endian, without leading zero bytes.
std::vector<uint8_t> ebml_uint(EbmlId id, uint64_t value);

// Everything before the first cluster.
std::vector<uint8_t> webm_header(uint16_t pre_skip);

struct WebmStart;

// Encodes 20 ms frames and packs the packets into clusters.
class WebmEncoder {
 public:
  // The encoder and the file's header, or "opus: {call}: {libopus's text}".
  static Expected<WebmStart> create();

  // Encodes at most FRAME_SAMPLES samples as one full frame and queues the
  // packet. On an error the frame is lost and the queue stays as it was.
  Outcome encode_frame(std::span<const float> samples);

  size_t queued_packets() const { return packets_.size(); }

  // One cluster of every queued packet; empties the queue. The caller never
  // asks for a cluster without packets.
  std::vector<uint8_t> write_cluster();

 private:
  explicit WebmEncoder(OpusFrameEncoder opus);

  OpusFrameEncoder opus_;
  std::vector<std::vector<uint8_t>> packets_;
  uint64_t cluster_ms_ = 0;  // 20 ms for every packet already in a cluster
};

struct WebmStart {
  WebmEncoder encoder;
  std::vector<uint8_t> header;
};

// Encodes the pending 48 kHz samples in 20 ms frames (a shorter last frame only at the
// tail) and appends a cluster to `file` whenever one is full and, at the tail, the rest.
// Encoded samples leave `pending`; on an error its text comes back.
Outcome encode_pending(WebmEncoder& encoder, std::vector<float>& pending, bool tail,
                       std::vector<uint8_t>& file);

}  // namespace qb
