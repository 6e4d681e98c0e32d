/*
 * Checks how raw device bytes become typed sample buffers, from the two 24-bit helpers up to
 * SampleDecoder, which is given a format and a packing and decodes a block of bytes into an
 * InputBuffer. The inputs carry noise in unused bytes, both signs and an incomplete last sample.
 * The last test covers format names and which formats a stream may use.
 */
#include "platform/audio/samples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qb::audio {
namespace {

// Copies the words out, so the result outlives the InputBuffer, which is a temporary in one of the
// calls.
std::vector<int32_t> words_of(const InputBuffer& buffer) {
  auto view = buffer.as<int32_t>();
  return {view.begin(), view.end()};
}

TEST(SignExtend24, UsesOnlyTheLow24Bits) {
  // The top byte is whatever the device left there; only bit 23 decides the sign.
  std::vector<int32_t> words{0x007FFFFF, static_cast<int32_t>(0xAB7FFFFF), 0x00800000,
                             static_cast<int32_t>(0xFF000001), 0x12FFFFFF, 0};
  // Works in place. 0xAB7FFFFF keeps 0x7FFFFF, with bit 23 clear, and becomes 8388607; 0x12FFFFFF
  // keeps 0xFFFFFF and becomes -1.
  sign_extend_24(words);
  EXPECT_EQ(words, (std::vector<int32_t>{8388607, 8388607, -8388608, 1, -1, 0}));
}

TEST(UnpackS24_3le, ReadsThreeLittleEndianBytesPerSample) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  // The output is sized by the caller: 12 bytes at 3 per sample make 4 words. The bytes 00 00 80
  // read as 0x800000, which is -8388608.
  std::vector<int32_t> out(4);
  unpack_s24_3le(bytes, out);
  EXPECT_EQ(out, (std::vector<int32_t>{8388607, -8388608, 1, -1}));
}

TEST(SampleDecoder, DeliversSignExtendedWordsForEveryPacking) {
  const uint8_t packed[] = {0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x01};  // trailing partial byte
  SampleDecoder packed_decoder(SampleFormat::I24, Packing::Packed24);
  EXPECT_EQ(packed_decoder.bytes_per_sample(), 3u);
  // Seven bytes hold two whole samples of three; the seventh is dropped and makes no third sample.
  InputBuffer from_packed = packed_decoder.decode(packed);
  EXPECT_EQ(from_packed.format(), SampleFormat::I24);
  EXPECT_EQ(words_of(from_packed), (std::vector<int32_t>{-8388608, 2}));

  uint32_t loose[] = {0xEE800000u, 0x11000005u};
  std::vector<uint8_t> loose_bytes(sizeof loose);
  std::memcpy(loose_bytes.data(), loose, sizeof loose);
  SampleDecoder loose_decoder(SampleFormat::I24, Packing::Low24In32);
  EXPECT_EQ(words_of(loose_decoder.decode(loose_bytes)), (std::vector<int32_t>{-8388608, 5}));

  int16_t native[] = {-32768, 7};
  std::vector<uint8_t> native_bytes(sizeof native);
  std::memcpy(native_bytes.data(), native, sizeof native);
  SampleDecoder native_decoder(SampleFormat::I16, Packing::Native);
  InputBuffer from_native = native_decoder.decode(native_bytes);
  // Four bytes at two per sample. An assertion, since the lines below index both samples.
  ASSERT_EQ(from_native.samples(), 2u);
  EXPECT_EQ(from_native.as<int16_t>()[0], -32768);
  EXPECT_EQ(from_native.as<int16_t>()[1], 7);
}

TEST(SampleFormats, NamesAndStreamFormats) {
  EXPECT_EQ(format_name(SampleFormat::U8), "U8");
  EXPECT_EQ(format_name(SampleFormat::F64), "F64");
  EXPECT_EQ(format_name(SampleFormat::DsdU16), "DsdU16");
  for (SampleFormat format : {SampleFormat::I16, SampleFormat::U16, SampleFormat::I24,
                              SampleFormat::I32, SampleFormat::F32}) {
    EXPECT_TRUE(is_stream_format(format)) << format_name(format);
  }
  // U24 is refused although I24 is accepted, so the sign matters here as well as the width.
  for (SampleFormat format : {SampleFormat::I8, SampleFormat::U8, SampleFormat::U24,
                              SampleFormat::I64, SampleFormat::F64, SampleFormat::DsdU32}) {
    EXPECT_FALSE(is_stream_format(format)) << format_name(format);
  }
}

}  // namespace
}  // namespace qb::audio
