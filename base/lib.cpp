/*
 * Supplies random identifiers, base64, UTF-8 and ASCII text helpers, and fixed-point number text.
 * The UTF-8 functions share one decoder: they call it at a byte position and move on by the length
 * it reports. They differ in what they do where it finds no character: trimming stops, validation
 * fails, the lossy copy puts in a replacement and splitting carries on. Apart from constant tables
 * nothing is kept between calls.
 */
#include "base/lib.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace qb {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters of six bits each. The alphabet must have 64 characters, since
// the 6-bit values index it directly.
std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain and are filled up with zero bits: "M" gives "TQ" and "Ma" gives
    // "TWE". Padding brings both to four characters, "TQ==" and "TWE=".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool random_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may fill only part of the request or be interrupted by a signal, so the loop asks
    // for the rest. An empty span succeeds without a call.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> random_token(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (!random_bytes(bytes)) return std::nullopt;
  return base64url_encode(bytes);
}

std::string device_id_from_bytes(std::span<const uint8_t, 16> in) {
  std::array<uint8_t, 16> bytes;
  std::copy(in.begin(), in.end(), bytes.begin());
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10, the
  // variant: 0xff turns into 0x4f and 0xbf. The other 122 bits stay as given.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator takes the 33rd place.
  for (size_t i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  std::string h(hex, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::optional<std::string> new_device_id() {
  std::array<uint8_t, 16> bytes;
  if (!random_bytes(bytes)) return std::nullopt;
  return device_id_from_bytes(bytes);
}

std::string base64_encode(std::span<const uint8_t> data) { return encode(data, kStandard, true); }
std::string base64url_encode(std::span<const uint8_t> data) {
  return encode(data, kUrlSafe, false);
}
std::string base64_encode(std::string_view data) {
  return base64_encode(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Collects six bits per character in `v` and takes a byte out whenever eight are there. "TQ=="
// brings 19 and 16: after twelve bits the upper eight are 77, "M". An empty text gives an empty
// result, not none; white space is refused.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t v = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c == '=') {
      // Padding may stand only in the last two places, so "T===" is refused.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    // A character after padding, as in "TQ=x", is refused.
    if (padding) return std::nullopt;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else return std::nullopt;
    // Bits already used are not cleared: they drop out at the top in time, and the mask below
    // hides them.
    v = (v << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((v >> bits) & 0xFF));
    }
  }
  return out;
}

// The lead byte tells the length and gives the first bits; each continuation byte adds six. C3 A9
// starts with 3 and becomes (3 << 6) | 0x29 = U+00E9.
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length;
  char32_t cp;
  // The lowest code point that needs this length; a smaller result is an overlong form, such as C0
  // 80 for 0.
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  // `pos` is below the size here, so the subtraction cannot wrap, and the loop below stays inside
  // the text.
  if (length > text.size() - pos) return std::nullopt;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    std::optional<Utf8Char> c = decode_utf8(text, begin);
    if (!c || !is_unicode_space(c->code_point)) break;
    begin += c->length;
  }
  while (end > begin) {
    // Steps back over continuation bytes to where the last character should start.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::optional<Utf8Char> c = decode_utf8(text, start);
    // The character must end exactly at `end`. With a space followed by a stray 0x80, the step
    // back finds the space, but it ends one byte early, so trimming stops and both bytes stay.
    if (!c || start + c->length != end || !is_unicode_space(c->code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (std::optional<Utf8Char> c = decode_utf8(text, pos)) {
      out.append(text.substr(pos, c->length));
      pos += c->length;
      continue;
    }
    // Skip the lead byte and the continuation bytes that could still have completed it.
    unsigned char lead = byte(pos);
    // How many continuation bytes this lead calls for; 0 for a byte that can start no character,
    // which is then replaced alone.
    size_t need = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                  : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
    // Some leads narrow the range of the second byte, to exclude overlong forms (E0, F0),
    // surrogates (ED) and values past U+10FFFF (F4).
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    ++pos;
    for (size_t k = 0; k < need && pos < text.size(); ++k) {
      unsigned char c = byte(pos);
      // The byte that does not fit is left for the next round. E2 82 41 gives one replacement and
      // then "A"; ED A0 80 gives three, as A0 is out of range after ED.
      if (k == 0 ? (c < low || c > high) : (c & 0xC0) != 0x80) break;
      ++pos;
    }
    out.append(kReplacement);
  }
  return out;
}

// The pieces are views into `text`, so they are valid only as long as its bytes are.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) {
      ++pos;  // an ill-formed byte stays part of its piece
      continue;
    }
    if (is_unicode_space(c->code_point)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      // The next piece can start after this space; in a run of spaces `pos` then equals `start`,
      // and no empty piece is added.
      start = pos + c->length;
    }
    pos += c->length;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

char ascii_lowercase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_uppercase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lowercase(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_uppercase(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // With both ends given, std::equal also returns false for texts of different length.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lowercase(x) == ascii_lowercase(y); });
}

bool is_header_safe(std::string_view text) {
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and be refused as control characters;
    // they are allowed.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Works on bytes, so a multi-byte character gives one group per byte: U+00E9 becomes "%C3%A9". A
// slash is encoded too, as "%2F", so a whole path cannot be passed through unchanged.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  char buffer[128];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // A value such as 1e200 needs more digits than the buffer holds and gives the empty text.
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace qb
