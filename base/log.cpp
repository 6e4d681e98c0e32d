/*
 * Turns text into a single printable line and writes it to standard error. log_error puts the area
 * and detail together and hands the result to log_line, which escapes the whole text and only then
 * adds the line break, so the one raw line feed is the one that ends the line.
 */
#include "base/log.h"

#include <unistd.h>

#include <optional>

#include "base/lib.h"

namespace qb {
namespace {

// Takes the digits from the highest down: for 0x1b in two digits the shifts are 4 and 0, giving
// \x1b. Bits above `digits` places are dropped.
void append_escape(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    std::optional<Utf8Char> c = decode_utf8(text, pos);
    if (!c) {
      append_escape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      // Steps over one byte only, so well-formed text right after a bad byte is still decoded.
      ++pos;
      continue;
    }
    const char32_t point = c->code_point;
    if (point == '\\') {
      out.append("\\\\");
    } else if (point == '\t') {
      out.append("\\t");
    } else if (point == '\n') {
      out.append("\\n");
    } else if (point == '\r') {
      out.append("\\r");
    } else if (!is_control_character(point)) {
      out.append(text.substr(pos, c->length));
    } else if (point < 0x80) {
      append_escape(out, 'x', point, 2);  // C0 or DEL: the byte
    } else {
      append_escape(out, 'u', point, 4);  // C1: the code point
    }
    pos += c->length;
  }
  return out;
}

void log_error(std::string_view area, std::string_view detail) {
  std::string line = "[quorbell] ";
  line.append(area).append(": ").append(detail);
  log_line(line);
}

void log_line(std::string_view text) {
  std::string line = escape_for_log(text);
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  // After a partial write the loop goes on with the rest; an error ends it and drops what is left.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qb
