#pragma once
// Small helpers shared by the service client and the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Fills `out` from the operating system's randomness; false (with errno set) when it fails.
bool random_bytes(std::span<uint8_t> out);

// n random bytes as unpadded URL-safe base64; none when randomness fails.
std::optional<std::string> random_token(size_t n);

// A fresh version-4 UUID in lower-case 8-4-4-4-12 form; none when randomness fails.
std::optional<std::string> new_device_id();

// The UUID text of 16 bytes, with the version and variant bits set.
std::string device_id_from_bytes(std::span<const uint8_t, 16> bytes);

std::string base64_encode(std::span<const uint8_t> data);          // standard, padded
std::string base64url_encode(std::span<const uint8_t> data);       // URL-safe, unpadded
std::string base64_encode(std::string_view data);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);  // standard, padded

// A code point read from UTF-8 and the number of bytes it took.
struct Utf8Char {
  char32_t code_point;
  size_t length;
};

// The well-formed UTF-8 sequence that starts at byte `pos`; none when the bytes there form
// none (a stray or missing continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF) or `pos` is at the end. The one UTF-8 decoder of the program.
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t pos);

// True for Unicode's control characters: C0 (U+0000-U+001F), DEL and C1 (U+0080-U+009F).
constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Trims Unicode white space at both ends of a UTF-8 text.
std::string trim_unicode(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every maximal ill-formed UTF-8 subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The pieces of a UTF-8 text between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// ascii_lowercase turns A-Z into a-z, ascii_uppercase a-z into A-Z; every other byte stays.
char ascii_lowercase(char c);
char ascii_uppercase(char c);
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// True when the texts differ at most in the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when the text holds no control character but tab, so no CR or LF can end a header
// line or a request line early.
bool is_header_safe(std::string_view text);

// The number with exactly `decimals` digits after the point ("0.50"), whatever the locale;
// empty when it does not fit.
std::string format_fixed(double value, int decimals);

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

}  // namespace qb
