/*
 * Turns JSON values, strings and 32-bit floats into text, and finds objects that repeat a member
 * name. One recursive writer serves both the indented and the compact form; a negative indent
 * switches off its line breaks and the space after a colon. The search for repeats follows parser
 * events instead of a built value, because a built object holds one member per name and can no
 * longer show the repeat. No state outlives a call.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

namespace qb {
namespace {

// to_chars ignores the locale and gives a double its shortest round-trip digits, so a double of
// 20.0 comes out as "20", without the ".0" that format_f32 adds.
template <class Number>
void append_number(std::string& out, Number n) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void append_string(std::string& out, const std::string& text) {
  // nlohmann's escaping: standard escapes, non-ASCII kept as UTF-8; broken UTF-8 is
  // replaced rather than thrown over.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `depth` is the level of `value` itself: its members stand one level deeper and its closing
// bracket returns to `depth`. The function calls itself for each nested container, so stack use
// grows with the nesting.
void write(std::string& out, const Json& value, int indent, int depth) {
  auto line_break = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    // With indent 2, level 3 gives six spaces.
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
        // The comma goes before each member but the first, so none trails at the end.
        if (!first) out.push_back(',');
        first = false;
        line_break(depth + 1);
        append_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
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
      // JSON has no infinity or NaN, so these become null.
      if (std::isfinite(d)) {
        append_number(out, d);
      } else {
        out += "null";
      }
      return;
    }
    // Besides null itself, binary and discarded values end here.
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


// Works byte by byte without decoding: the bytes of a multi-byte UTF-8 character are all 0x80 or
// above, so none can be taken for a quote, a backslash or a control character.
std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_f32(float value) {
  // Shortest round-trip digits and their decimal exponent, from the scientific form.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent comes with a sign and at least two digits; atoi reads "+01" as 1.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  // Without its point the mantissa is a plain run of digits: 12.5 is "1.25e+01", so digits "125",
  // exponent 1, kk 2 and k -1.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int length = static_cast<int>(digits.size());
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;    // value = digits * 10^k
  std::string out = sign;
  if (k >= 0 && kk <= 13) {
    // A whole number: 20 has digits "2", kk 2 and k 1, so one zero is added for "20.0". Zero has
    // kk 1 and k 0 and gives "0.0".
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 13) {
    // The point falls inside the digits: "125" with kk 2 gives "12.5".
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // The point stands before the digits: 0.00123 has digits "123" and kk -2, so two zeros come
    // between, "0.00123".
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else {
    // Exponent form, from 1e13 upwards and below 1e-6. 1.5e-7 has digits "15" and kk -6, so the
    // exponent written is kk - 1 = -7.
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Follows the parser with one frame per open container, so the names in the frames spell the path
// to the current place. Each handler returns true to keep the parser going.
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::vector<std::string>> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    // An object goes into `found` once, at its first repeated name, however many more follow.
    if (!frame.keys.insert(name).second && !frame.reported) {
      frame.reported = true;
      found.push_back(path());
    }
    // Kept for the value that comes next: if that is a container, open() takes this as its name.
    frame.last_key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Repeats seen before the error are dropped, so a malformed text gives an empty result.
    found.clear();
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string name;  // this container's name in its parent
    std::set<std::string> keys;
    std::string last_key;
    size_t index = 0;
    bool reported = false;
  };

  // Names the value about to start in its parent. In an array this also moves the index on, so it
  // must run exactly once per element. The outermost value has no parent and gets an empty name.
  std::string child_name() {
    if (stack_.empty()) return "";
    Frame& parent = stack_.back();
    if (parent.object) return parent.last_key;
    return std::to_string(parent.index++);
  }
  bool value() {
    // Called only for its effect: a plain value in an array must count too, or later containers
    // would get too low an index.
    child_name();
    return true;
  }
  bool open(bool object) {
    std::string name = child_name();
    stack_.push_back(Frame{object, std::move(name), {}, {}, 0, false});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<std::string> path() const {
    std::vector<std::string> p;
    // Starts at 1 because the outermost container has no name. In {"a":[{"b":1,"b":2}]} the result
    // is "a", "0"; a repeat in the outermost object gives an empty path.
    for (size_t i = 1; i < stack_.size(); ++i) p.push_back(stack_[i].name);
    return p;
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::vector<std::vector<std::string>> duplicate_key_paths(std::string_view text) {
  DuplicateFinder finder;
  // The two flags demand that the whole text be one value and refuse comments.
  nlohmann::json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true, false);
  return finder.found;
}

}  // namespace qb
