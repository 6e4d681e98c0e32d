/*
 * Builds a WebM stream from the inside out: the data of an element is assembled first, then
 * wrapped with its ID and size. WebmEncoder::create() yields the encoder together with the header,
 * which has to stand in the file before any cluster. After that encode_pending() drives the work,
 * cutting samples into frames, queuing one Opus packet per frame and turning the queue into a
 * cluster when it is full or the recording ends. Time is counted in packets, not samples, so each
 * packet advances the file by 20 ms.
 */
#include "audio/webm.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "audio/stream.h"

namespace qb {

namespace {

using Bytes = std::vector<uint8_t>;

// Element IDs already contain their length marker bits, so they are written as they stand and must
// not go through ebml_size().
constexpr std::array<uint8_t, 4> EBML{0x1A, 0x45, 0xDF, 0xA3};
constexpr std::array<uint8_t, 2> EBML_VERSION{0x42, 0x86};
constexpr std::array<uint8_t, 2> EBML_READ_VERSION{0x42, 0xF7};
constexpr std::array<uint8_t, 2> EBML_MAX_ID_LENGTH{0x42, 0xF2};
constexpr std::array<uint8_t, 2> EBML_MAX_SIZE_LENGTH{0x42, 0xF3};
constexpr std::array<uint8_t, 2> DOC_TYPE{0x42, 0x82};
constexpr std::array<uint8_t, 2> DOC_TYPE_VERSION{0x42, 0x87};
constexpr std::array<uint8_t, 2> DOC_TYPE_READ_VERSION{0x42, 0x85};
constexpr std::array<uint8_t, 4> SEGMENT{0x18, 0x53, 0x80, 0x67};
// A size with all its value bits set means "unknown". The segment uses it because clusters are
// still being appended after the header has been written.
constexpr std::array<uint8_t, 8> UNKNOWN_SIZE{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<uint8_t, 4> INFO{0x15, 0x49, 0xA9, 0x66};
constexpr std::array<uint8_t, 3> TIMECODE_SCALE{0x2A, 0xD7, 0xB1};
constexpr std::array<uint8_t, 2> MUXING_APP{0x4D, 0x80};
constexpr std::array<uint8_t, 2> WRITING_APP{0x57, 0x41};
constexpr std::array<uint8_t, 4> TRACKS{0x16, 0x54, 0xAE, 0x6B};
constexpr std::array<uint8_t, 1> TRACK_ENTRY{0xAE};
constexpr std::array<uint8_t, 1> TRACK_NUMBER{0xD7};
constexpr std::array<uint8_t, 2> TRACK_UID{0x73, 0xC5};
constexpr std::array<uint8_t, 1> TRACK_TYPE{0x83};
constexpr std::array<uint8_t, 1> CODEC_ID{0x86};
constexpr std::array<uint8_t, 2> CODEC_PRIVATE{0x63, 0xA2};
constexpr std::array<uint8_t, 2> CODEC_DELAY{0x56, 0xAA};
constexpr std::array<uint8_t, 2> SEEK_PRE_ROLL{0x56, 0xBB};
constexpr std::array<uint8_t, 1> AUDIO{0xE1};
constexpr std::array<uint8_t, 1> SAMPLING_FREQUENCY{0xB5};
constexpr std::array<uint8_t, 1> CHANNELS{0x9F};
constexpr std::array<uint8_t, 4> CLUSTER{0x1F, 0x43, 0xB6, 0x75};
constexpr std::array<uint8_t, 1> TIMECODE{0xE7};
constexpr std::array<uint8_t, 1> SIMPLE_BLOCK{0xA3};

constexpr uint8_t TRACK_1 = 0x81;  // track number 1 as a one-byte variable-length integer
constexpr uint8_t KEY_FRAME = 0x80;
constexpr uint64_t TRACK_TYPE_AUDIO = 2;
// As the timecode scale this makes one tick a millisecond, the unit of cluster_ms_ and of the
// block times.
constexpr uint64_t NS_PER_MS = 1'000'000;
constexpr uint64_t SEEK_PRE_ROLL_NS = 80'000'000;
constexpr std::string_view APP_NAME = "quorbell-desktop";
// 48000.0 as a big-endian IEEE 754 double.
constexpr std::array<uint8_t, 8> RATE_48000{0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The parts may view temporaries, such as the result of a nested ebml_uint(); these live until the
// end of the calling expression, and the bytes are copied before that.
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) append(out, part);
  return out;
}

// RFC 7845 identification header; its integers are little-endian.
Bytes opus_head(uint16_t pre_skip) {
  Bytes head;
  append(head, bytes_of("OpusHead"));
  head.push_back(1);  // version
  head.push_back(1);  // channels
  // Low byte first, unlike the big-endian EBML integers around this header: a pre-skip of 312
  // (0x0138) becomes 38 01.
  head.push_back(static_cast<uint8_t>(pre_skip & 0xFF));
  head.push_back(static_cast<uint8_t>(pre_skip >> 8));
  // 48000 is 0xBB80, so the four bytes are 80 BB 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    head.push_back(static_cast<uint8_t>(SAMPLE_RATE >> shift));
  }
  head.push_back(0);  // output gain
  head.push_back(0);
  head.push_back(0);  // channel mapping family
  return head;
}

}  // namespace

// Each byte of length gives 7 value bits, with the marker bit just above them. The limit is marker
// - 2, not marker - 1, because all ones is reserved for the unknown size. So 126 fits one byte,
// FE, while 127 needs two: 127 + 16384 = 0x407F, written 40 7F.
Bytes ebml_size(uint64_t length) {
  for (int n = 1; n <= 8; ++n) {
    const uint64_t marker = uint64_t{1} << (7 * n);
    if (length <= marker - 2) {
      const uint64_t value = length + marker;
      Bytes out(static_cast<size_t>(n));
      for (int b = 0; b < n; ++b) {
        out[static_cast<size_t>(b)] = static_cast<uint8_t>(value >> (8 * (n - 1 - b)));
      }
      return out;
    }
  }
  throw std::length_error("element too large for EBML");
}

Bytes ebml_element(EbmlId id, std::span<const uint8_t> data) {
  return concat({id, ebml_size(data.size()), data});
}

Bytes ebml_uint(EbmlId id, uint64_t value) {
  Bytes data;
  int shift = 56;
  while (shift > 0 && (value >> shift) == 0) shift -= 8;
  // The search for the first non-zero byte stops at shift 0, so the value 0 still gets one data
  // byte. 48000 gives BB 80.
  for (; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(value >> shift));
  return ebml_element(id, data);
}

Bytes webm_header(uint16_t pre_skip) {
  const Bytes ebml = ebml_element(EBML, concat({
      ebml_uint(EBML_VERSION, 1),
      ebml_uint(EBML_READ_VERSION, 1),
      ebml_uint(EBML_MAX_ID_LENGTH, 4),
      ebml_uint(EBML_MAX_SIZE_LENGTH, 8),
      ebml_element(DOC_TYPE, bytes_of("webm")),
      ebml_uint(DOC_TYPE_VERSION, 4),
      ebml_uint(DOC_TYPE_READ_VERSION, 2),
  }));
  const Bytes info = ebml_element(INFO, concat({
      ebml_uint(TIMECODE_SCALE, NS_PER_MS),
      ebml_element(MUXING_APP, bytes_of(APP_NAME)),
      ebml_element(WRITING_APP, bytes_of(APP_NAME)),
  }));
  // The same delay as the pre-skip in the Opus header, in nanoseconds: 312 samples give 6,500,000.
  // The two must agree, so both come from pre_skip. The product is taken in 64 bits because it
  // would overflow 32.
  const uint64_t codec_delay_ns = uint64_t{pre_skip} * 1'000'000'000 / SAMPLE_RATE;
  const Bytes track = ebml_element(TRACK_ENTRY, concat({
      ebml_uint(TRACK_NUMBER, 1),
      ebml_uint(TRACK_UID, 1),
      ebml_uint(TRACK_TYPE, TRACK_TYPE_AUDIO),
      ebml_element(CODEC_ID, bytes_of("A_OPUS")),
      ebml_element(CODEC_PRIVATE, opus_head(pre_skip)),
      ebml_uint(CODEC_DELAY, codec_delay_ns),
      ebml_uint(SEEK_PRE_ROLL, SEEK_PRE_ROLL_NS),
      ebml_element(AUDIO, concat({
          ebml_element(SAMPLING_FREQUENCY, RATE_48000),
          ebml_uint(CHANNELS, 1),
      })),
  }));
  // Only the segment is left open: info, tracks and the clusters appended later are its children,
  // while the EBML header before it is complete.
  return concat({ebml, SEGMENT, UNKNOWN_SIZE, info, ebml_element(TRACKS, track)});
}

Expected<WebmStart> WebmEncoder::create() {
  auto opus = OpusFrameEncoder::create();
  if (!opus) return fail(opus.error());
  // The pre-skip has to be read before the encoder is moved into the result.
  Bytes header = webm_header(opus->pre_skip());
  return WebmStart{WebmEncoder(std::move(*opus)), std::move(header)};
}

WebmEncoder::WebmEncoder(OpusFrameEncoder opus) : opus_(std::move(opus)) {
  packets_.reserve(FRAMES_PER_CLUSTER);
}

Outcome WebmEncoder::encode_frame(std::span<const float> samples) {
  auto packet = opus_.encode(samples);
  if (!packet) return fail(packet.error());
  // The packet's bytes are copied into the queue, where they wait until write_cluster().
  packets_.emplace_back(packet->begin(), packet->end());
  return {};
}

Bytes WebmEncoder::write_cluster() {
  Bytes body = ebml_uint(TIMECODE, cluster_ms_);
  for (size_t i = 0; i < packets_.size(); ++i) {
    // A block's time is a signed 16-bit offset from its cluster's time, written big-endian. In a
    // full cluster of 25 packets the last offset is 24 × 20 = 480 ms, or 01 E0, far below the
    // limit of 32767.
    const auto relative = static_cast<uint16_t>(static_cast<int16_t>(FRAME_MS * i));
    const std::array<uint8_t, 4> block_head{TRACK_1, static_cast<uint8_t>(relative >> 8),
                                            static_cast<uint8_t>(relative & 0xFF), KEY_FRAME};
    append(body, ebml_element(SIMPLE_BLOCK, concat({block_head, packets_[i]})));
  }
  // Must come before the queue is cleared, as it counts the packets just written. After a first
  // cluster of 25 the next one starts at 500 ms.
  cluster_ms_ += FRAME_MS * packets_.size();
  packets_.clear();
  return ebml_element(CLUSTER, body);
}

Outcome encode_pending(WebmEncoder& encoder, std::vector<float>& pending, bool tail,
                       std::vector<uint8_t>& file) {
  auto append_cluster = [&] {
    const auto cluster = encoder.write_cluster();
    file.insert(file.end(), cluster.begin(), cluster.end());
  };
  // Counts the samples already taken; they are erased in one go at the end, so the remainder is
  // moved only once. It cannot pass pending.size(), which keeps the subtraction in the loop from
  // wrapping.
  size_t at = 0;
  Outcome encoded;
  while (encoded && (pending.size() - at >= FRAME_SAMPLES || (tail && at < pending.size()))) {
    const size_t n = std::min(FRAME_SAMPLES, pending.size() - at);
    encoded = encoder.encode_frame(std::span(pending).subspan(at, n));
    // Advances even when the frame failed, so its samples leave `pending` and a later call does
    // not try them again. The error then ends the loop.
    at += n;
    // The queue grows by one packet at a time and is emptied here, so testing for equality is
    // enough.
    if (encoder.queued_packets() == FRAMES_PER_CLUSTER) append_cluster();
  }
  // Also runs when `pending` was empty, to write packets left from earlier calls. The count check
  // keeps an empty cluster out of the file. After an error the queued packets stay in the encoder.
  if (encoded && tail && encoder.queued_packets() > 0) append_cluster();
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  return encoded;
}

}  // namespace qb
