/*
 * Checks the WebM writer byte by byte, from single EBML sizes and integers through the file header
 * to clusters of Opus packets. Where the bytes can be known beforehand they are compared with hex
 * text; encoded packets are read back from the clusters and checked for time, track and flags. The
 * encoder works in two steps that the tests rely on: encode_frame() puts a packet in a queue, and
 * write_cluster() turns the queue into bytes and empties it. Time is counted in encoded packets of
 * 20 ms.
 */
#include "audio/webm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "tests/support/webm_reader.h"

namespace qb {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything that is not a hex digit is skipped, so the expected bytes can be spaced in groups. A
// single digit left at the end is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One byte has seven bits for the size, but all ones mean an unknown size. So 126 is the last to
// fit and 127 takes two bytes; in the same way 16,383 would fill the 14 bits of two bytes and
// takes three.
TEST(Ebml, SizesTakeTheFewestBytesAndNeverAllOnes) {
  const struct {
    uint64_t length;
    const char* hex;
  } cases[] = {
      {0, "80"},
      {126, "FE"},
      {127, "40 7F"},
      {16382, "7F FE"},
      {16383, "20 3F FF"},
      {(uint64_t{1} << 56) - 2, "01 FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) EXPECT_EQ(ebml_size(c.length), from_hex(c.hex)) << c.length;
}

TEST(Ebml, ElementTooLargeForEbmlFails) {
  try {
    // 2^56 − 1 would set all the value bits of the longest size, eight bytes, and read as unknown.
    // That is what the header writes for its Segment on purpose, so an element of this length has
    // to be refused.
    ebml_size((uint64_t{1} << 56) - 1);
    FAIL() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "element too large for EBML");
  }
}

// The byte after the ID is the size: 1,000,000 is 0F 42 40 and takes three bytes, hence 83. Zero
// still keeps one byte.
TEST(Ebml, UnsignedIntegersDropLeadingZeros) {
  const std::array<uint8_t, 1> id{0xE7};
  EXPECT_EQ(ebml_uint(id, 0), from_hex("E7 81 00"));
  EXPECT_EQ(ebml_uint(id, 1'000'000), from_hex("E7 83 0F 42 40"));
  EXPECT_EQ(ebml_uint(id, 256), from_hex("E7 82 01 00"));
  EXPECT_EQ(ebml_uint(id, ~uint64_t{0}), from_hex("E7 88 FF FF FF FF FF FF FF FF"));
}

TEST(WebmHeader, GoldenBytesForLookAhead312) {
  const Bytes expected = from_hex(
      // EBML
      "1A 45 DF A3 9F  42 86 81 01  42 F7 81 01  42 F2 81 04  42 F3 81 08"
      "42 82 84 77 65 62 6D  42 87 81 04  42 85 81 02"
      // Segment of unknown size
      "18 53 80 67 01 FF FF FF FF FF FF FF"
      // Info
      "15 49 A9 66 AD  2A D7 B1 83 0F 42 40"
      "4D 80 90 71 75 6F 72 62 65 6C 6C 2D 64 65 73 6B 74 6F 70"
      "57 41 90 71 75 6F 72 62 65 6C 6C 2D 64 65 73 6B 74 6F 70"
      // Tracks, TrackEntry
      "16 54 AE 6B C6  AE C4  D7 81 01  73 C5 81 01  83 81 02"
      "86 86 41 5F 4F 50 55 53"
      "63 A2 93 4F 70 75 73 48 65 61 64 01 01 38 01 80 BB 00 00 00 00 00"
      "56 AA 83 63 2E A0  56 BB 84 04 C4 B4 00"
      "E1 8D  B5 88 40 E7 70 00 00 00 00 00  9F 81 01");
  // 312 is 0x0138 and stands as 38 01 in OpusHead. CodecDelay has the same time in nanoseconds:
  // 312 / 48,000 s is 6,500,000, or 63 2E A0.
  const Bytes header = webm_header(312);
  // 36 bytes of EBML header, 12 of Segment, 50 of Info and 75 of Tracks.
  EXPECT_EQ(header.size(), 173u);
  EXPECT_EQ(header, expected);
}

TEST(WebmHeader, PreSkipSetsCodecDelayAndOpusHead) {
  const Bytes header = webm_header(0xFFFF);
  // OpusHead's pre-skip is little-endian; CodecDelay = 65535 s/48000 in ns, rounded down.
  const Bytes opus_head_skip = from_hex("4F 70 75 73 48 65 61 64 01 01 FF FF");
  EXPECT_NE(std::search(header.begin(), header.end(), opus_head_skip.begin(), opus_head_skip.end()),
            header.end());
  const Bytes codec_delay = ebml_uint(std::array<uint8_t, 2>{0x56, 0xAA}, 1'365'312'500);
  EXPECT_NE(std::search(header.begin(), header.end(), codec_delay.begin(), codec_delay.end()),
            header.end());
}

// ASSERT macros cannot be used in a function that returns a value, so a failed create() is thrown,
// which GoogleTest reports as a failure of the test.
WebmStart new_encoder() {
  auto created = WebmEncoder::create();
  if (!created) throw std::runtime_error(created.error());
  return std::move(*created);
}

// `offset` moves the start in time: tone(960, 960) goes on where tone(960) stopped, without a
// jump.
std::vector<float> tone(size_t n, size_t offset = 0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t = static_cast<float>(i + offset) / 48000.0f;
    out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * t);
  }
  return out;
}

TEST(WebmEncoder, HeaderCarriesTheEncodersLookAhead) {
  auto start = new_encoder();
  EXPECT_EQ(start.header, webm_header(312));  // libopus at 48 kHz, voice application
}

TEST(WebmEncoder, TwoPacketClusterBytes) {
  auto start = new_encoder();
  const std::vector<float> silence(960, 0.0f);  // small packets: every size fits one byte
  ASSERT_TRUE(start.encoder.encode_frame(silence));
  ASSERT_TRUE(start.encoder.encode_frame(silence));
  EXPECT_EQ(start.encoder.queued_packets(), 2u);
  const Bytes cluster = start.encoder.write_cluster();
  EXPECT_EQ(start.encoder.queued_packets(), 0u);

  const auto parsed = test::read_clusters(cluster);
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_EQ(parsed[0].blocks.size(), 2u);
  const Bytes& p0 = parsed[0].blocks[0].packet;
  const Bytes& p1 = parsed[0].blocks[1].packet;
  // With less than 100 bytes of packets the cluster's content stays below 3 + 6 + 6 + 100 = 115,
  // so the one-byte sizes built below are valid.
  ASSERT_LT(p0.size() + p1.size(), 100u);
  Bytes expected = {0x1F, 0x43, 0xB6, 0x75,
                    static_cast<uint8_t>(0x80 | (3 + 6 + p0.size() + 6 + p1.size())),
                    0xE7, 0x81, 0x00,
                    0xA3, static_cast<uint8_t>(0x80 | (4 + p0.size())), 0x81, 0x00, 0x00, 0x80};
  expected.insert(expected.end(), p0.begin(), p0.end());
  // The second block differs in its time, 0x14, which is 20 ms after the cluster's start.
  expected.insert(expected.end(),
                  {0xA3, static_cast<uint8_t>(0x80 | (4 + p1.size())), 0x81, 0x00, 0x14, 0x80});
  expected.insert(expected.end(), p1.begin(), p1.end());
  EXPECT_EQ(cluster, expected);
}

TEST(WebmEncoder, ClusterTimecodesCountEncodedFramesOnly) {
  // 60 packets with clusters every 25, the rest at the end; then a cluster
  // written early at a pause with 7 packets, then one more full cluster.
  auto start = new_encoder();
  Bytes file;
  const auto frame = tone(960);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(start.encoder.encode_frame(frame));
    if (start.encoder.queued_packets() == FRAMES_PER_CLUSTER) {
      auto cluster = start.encoder.write_cluster();
      file.insert(file.end(), cluster.begin(), cluster.end());
    }
  }
  // The loop above wrote 50 packets and left 10 in the queue, so the first round encodes nothing
  // and only writes them.
  for (size_t count : {10u, 7u, 25u}) {
    while (start.encoder.queued_packets() < count) ASSERT_TRUE(start.encoder.encode_frame(frame));
    auto cluster = start.encoder.write_cluster();
    file.insert(file.end(), cluster.begin(), cluster.end());
  }

  const auto clusters = test::read_clusters(file);
  // A cluster starts at 20 ms times the packets before it: 25 give 500, 60 give 1,200 and 67 give
  // 1,340. An early cluster therefore leaves no gap.
  const std::vector<std::pair<uint64_t, size_t>> expected = {
      {0, 25}, {500, 25}, {1000, 10}, {1200, 7}, {1340, 25}};
  ASSERT_EQ(clusters.size(), expected.size());
  for (size_t c = 0; c < clusters.size(); ++c) {
    EXPECT_EQ(clusters[c].timecode, expected[c].first) << c;
    ASSERT_EQ(clusters[c].blocks.size(), expected[c].second) << c;
    for (size_t b = 0; b < clusters[c].blocks.size(); ++b) {
      EXPECT_EQ(clusters[c].blocks[b].relative_ms, static_cast<int16_t>(20 * b));
      EXPECT_EQ(clusters[c].blocks[b].track, 1);
      EXPECT_EQ(clusters[c].blocks[b].flags, 0x80);
      EXPECT_FALSE(clusters[c].blocks[b].packet.empty());
    }
  }
}

TEST(WebmEncoder, ShortFrameIsZeroPadded) {
  // A last frame of 100 samples encodes like those samples followed by 860 zeros.
  auto short_start = new_encoder();
  auto padded_start = new_encoder();
  const auto samples = tone(100);
  auto padded = samples;
  padded.resize(960, 0.0f);
  ASSERT_TRUE(short_start.encoder.encode_frame(samples));
  ASSERT_TRUE(padded_start.encoder.encode_frame(padded));
  EXPECT_EQ(short_start.encoder.write_cluster(), padded_start.encoder.write_cluster());
}

TEST(WebmEncoder, EncodeErrorLosesTheFrameAndKeepsTheQueue) {
  auto start = new_encoder();
  ASSERT_TRUE(start.encoder.encode_frame(tone(960)));
  // One sample more than a 20 ms frame holds. The call fails, the packet queued before stays, and
  // the next good frame becomes the second block.
  const Outcome encoded = start.encoder.encode_frame(tone(961));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), "opus: opus_encode_float: invalid argument");
  EXPECT_EQ(start.encoder.queued_packets(), 1u);
  ASSERT_TRUE(start.encoder.encode_frame(tone(960, 960)));
  const auto clusters = test::read_clusters(start.encoder.write_cluster());
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].blocks.size(), 2u);
}

}  // namespace
}  // namespace qb
