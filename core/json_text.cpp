/*
 * Writes a JSON value as text by walking it recursively, one writer serving both public forms: a
 * negative indent stands for no white space at all. Every nested call appends to the same string,
 * so nothing is built twice. Strings and object keys take the library's escaping, while numbers go
 * through std::to_chars.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>

namespace qb {
namespace {

// With no precision given, to_chars picks the shortest digits that read back as the same double:
// 0.1 stays 0.1, and 1.0 comes out as 1.
template <class Number>
void append_number(std::string& out, Number n) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  // On an error the range is empty and nothing is appended. 64 bytes hold the longest 64-bit
  // integer, 20 characters, and the shortest form of every double.
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void append_string(std::string& out, const std::string& text) {
  // nlohmann's escaping: standard escapes, non-ASCII kept as UTF-8; broken UTF-8 is
  // replaced rather than thrown over.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write(std::string& out, const Json& value, int indent, int depth) {
  auto line_break = [&](int level) {
    // Returning here also keeps a negative indent from turning into a huge size_t below.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        line_break(depth + 1);
        append_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
      // The closing brace stands at the container's own depth, one level left of its members.
      line_break(depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        line_break(depth + 1);
        write(out, element, indent, depth + 1);
      }
      line_break(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_number(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_number(out, value.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no spelling for NaN or infinity, so they become null.
      if (std::isfinite(d)) {
        append_number(out, d);
      } else {
        out += "null";
      }
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string json_pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::string json_compact(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

}  // namespace qb
