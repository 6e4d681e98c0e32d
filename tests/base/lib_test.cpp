/*
 * Checks the small shared helpers for ids, encodings, UTF-8, header values, letter case and number
 * text, and the channel that passes values from senders to a receiver. Most tests compare fixed
 * inputs with exact outputs, chosen at the edges of a range. The channel tests depend on lifetimes
 * instead: dropping the last sender or the receiver is what changes the outcome.
 */
#include "base/lib.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "base/channel.h"

namespace qb {
namespace {

TEST(DeviceId, SetsVersionAndVariantBits) {
  // All ones and all zeros show which bits are forced. Byte 6 gets 4 as its high half (ff becomes
  // 4f, 00 becomes 40), and byte 8 gets 10 as its top two bits (ff becomes bf, 00 becomes 80).
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(device_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(device_id_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(DeviceId, FreshIdsHaveCanonicalForm) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = new_device_id();
  auto b = new_device_id();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Base64, StandardAndUrlSafeForms) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  // One byte gives two characters, and the URL form leaves out the "==" that would pad it.
  EXPECT_EQ(base64url_encode(std::span(bytes, 1)), "-w");
  auto decoded = base64_decode("YWI=");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "ab");
  // Padding may stand only at the end, and it may not be left out, as the next check shows.
  EXPECT_FALSE(base64_decode("YW=I"));
  EXPECT_FALSE(base64_decode("YWI"));
}

TEST(RandomToken, HasTheLengthOfUnpaddedBase64) {
  auto token = random_token(32);
  ASSERT_TRUE(token);
  // 32 bytes are 256 bits, which need 43 characters of six bits; with padding there would be 44.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  \n tok en \t\r\n"), "tok en");
  EXPECT_EQ(trim_unicode("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trim_unicode(" \n "), "");
  // The malformed byte is not white space, so trimming stops there after taking the space.
  EXPECT_EQ(trim_unicode("\xff "), "\xff");
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo \u20ac \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(Utf8, DecodesTheCodePointAtAPosition) {
  const std::string text = "a\u00e9\u20ac\U0001F600";
  // Positions are byte offsets. The characters take 1, 2, 3 and 4 bytes, so they begin at 0, 1, 3
  // and 6, and offset 2 falls inside the second one.
  struct Case {
    size_t pos;
    char32_t code_point;
    size_t length;
  } cases[] = {{0, U'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}};
  for (const Case& c : cases) {
    std::optional<Utf8Char> decoded = decode_utf8(text, c.pos);
    ASSERT_TRUE(decoded) << c.pos;
    EXPECT_EQ(decoded->code_point, c.code_point) << c.pos;
    EXPECT_EQ(decoded->length, c.length) << c.pos;
  }
  EXPECT_FALSE(decode_utf8(text, 2)) << "inside a sequence";
  EXPECT_FALSE(decode_utf8(text, text.size())) << "at the end";
}

TEST(Utf8, DecodesNothingFromIllFormedBytes) {
  const char* cases[] = {
      "\x80",              // a continuation byte alone
      "\xc3",              // cut short
      "\xe2\x82",
      "\xe2\x28\xa1",      // a continuation byte missing
      "\xc0\x80",          // overlong forms
      "\xe0\x80\x80",
      "\xf0\x80\x80\x80",
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf8\x88\x80\x80\x80",
      "\xff",
  };
  for (const char* c : cases) EXPECT_FALSE(decode_utf8(c, 0)) << c;
  // The last valid code point, so the upper bound is held from both sides together with the
  // rejected f4 90 case.
  EXPECT_EQ(decode_utf8("\xf4\x8f\xbf\xbf", 0)->code_point, 0x10FFFFu);
  EXPECT_EQ(decode_utf8("\xee\x80\x80", 0)->code_point, 0xE000u);  // just past the surrogates
}

// Bytes that could begin a valid sequence are replaced together, so f0 9f 98 gives one mark. A
// byte that cannot continue the sequence begins a new fault, so ed a0 80 gives three.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"},
      {"a\xff" "b", "a\uFFFDb"},
      {"a\xe2\x82", "a\uFFFD"},              // a cut-off three-byte sequence is one fault
      {"\xe2\x82x", "\uFFFDx"},
      {"\xc0\x80", "\uFFFD\uFFFD"},          // C0 can never start a sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate: ED takes only 80-9F next
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(SplitUnicodeWhitespace, DropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace("Volume: 0.40 [MUTED]\n"), (V{"Volume:", "0.40", "[MUTED]"}));
  EXPECT_EQ(split_unicode_whitespace("\u00a0 a\u3000\tb\u2003"), (V{"a", "b"}));
  EXPECT_EQ(split_unicode_whitespace(" \n "), V{});
  EXPECT_EQ(split_unicode_whitespace("\xff x"), (V{"\xff", "x"}));
}

TEST(HeaderSafe, OnlyTabAmongControlCharacters) {
  for (std::string_view safe : {"", "Bearer abc", "tab\there", "caf\xC3\xA9"}) EXPECT_TRUE(is_header_safe(safe)) << safe;
  // A line break would end the header line and let the rest pass as another header. The last view
  // has an explicit length, as it would otherwise stop at the NUL.
  for (std::string_view unsafe : {std::string_view("a\r\nInjected: 1"), std::string_view("line\nbreak"),
                                  std::string_view("bell\a"), std::string_view("del\x7F"), std::string_view("nul\0x", 5)}) {
    EXPECT_FALSE(is_header_safe(unsafe)) << unsafe;
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(percent_encode("a b/c?d&e\r\n"), "a%20b%2Fc%3Fd%26e%0D%0A");
}

TEST(Channel, ClosesWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  {
    // The copy ends with its block, but the channel stays open because tx is still a sender.
    Sender<int> copy = tx;
    copy.send(1);
  }
  tx.send(2);
  // Drops the last sender. The two queued values are still delivered, in order, before recv
  // reports the close.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  // The receiver is moved into a block-local variable and destroyed at the end of that block,
  // before the send.
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, TimedReceiveTellsTimeoutFromClose) {
  auto [tx, rx] = make_channel<int>();
  auto waited = rx.recv_for(std::chrono::milliseconds(5));
  // No value and not closed together mean that the time ran out.
  EXPECT_FALSE(waited.value);
  EXPECT_FALSE(waited.closed);
  tx.reset();
  waited = rx.recv_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(waited.closed);
}

TEST(Utf8, MakeValidReplacesEachMalformedByte) {
  EXPECT_EQ(utf8_lossy("h\xC3\xA9llo \xE2\x82\xAC"), "h\xC3\xA9llo \xE2\x82\xAC");
  // C3 announces a second byte but b cannot be one, so FF and C3 get a mark each and b survives.
  EXPECT_EQ(utf8_lossy("a\xFF\xC3" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("Ubuntu:GNOME \xC3\x89"), "ubuntu:gnome \xC3\x89");
  EXPECT_EQ(ascii_uppercase("Ctrl+Shift+a \xC3\xA9@[`{"), "CTRL+SHIFT+A \xC3\xA9@[`{");
  EXPECT_EQ(ascii_lowercase('Q'), 'q');
  EXPECT_EQ(ascii_uppercase('q'), 'Q');
  // The first four are the direct neighbours of A, Z, a and z, so a range check that is off by one
  // fails here.
  for (char c : {'@', '[', '`', '{', '0', '\xC3'}) {
    EXPECT_EQ(ascii_lowercase(c), c);
    EXPECT_EQ(ascii_uppercase(c), c);
  }
  EXPECT_TRUE(equals_ignoring_ascii_case("PulseAudio", "pulseaudio"));
  // A prefix is not a match; the lengths must agree too.
  EXPECT_FALSE(equals_ignoring_ascii_case("ALSA", "ALS"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
}

TEST(FormatFixed, ExactlyTheDecimalsAskedForWhateverTheLocale) {
  EXPECT_EQ(format_fixed(128.0 / 255.0, 2), "0.50");
  EXPECT_EQ(format_fixed(1.0, 2), "1.00");
  // A tiny value is written as zeros, without an exponent or a minus sign.
  EXPECT_EQ(format_fixed(0.000049, 4), "0.0000");
  EXPECT_EQ(format_fixed(0.01236, 4), "0.0124");
  EXPECT_EQ(format_fixed(50.0, 0), "50");
}

}  // namespace
}  // namespace qb
