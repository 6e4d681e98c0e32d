#include "app/settings.h"


#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/lib.h"
#include "base/log.h"

namespace qb {
namespace {

using Json = nlohmann::json;

constexpr const char* kKeys[] = {
    "device_id",        "shortcut",         "cancel_shortcut", "copy_to_clipboard",
    "language",         "paste_with",       "paste_with_chosen", "sounds",
    "account_email",    "account_name",     "account_picture", "close_hint_shown",
    "low_time_warned",  "setup_done",       "start_at_login",  "start_at_login_applied",
    "tray_shown",       "mic_gains",        "mic"};
constexpr size_t kFieldCount = std::size(kKeys);

struct BadField {};

std::string text_field(const Json& v) {
  if (!v.is_string()) throw BadField{};
  return v.get<std::string>();
}
bool bool_field(const Json& v) {
  if (!v.is_boolean()) throw BadField{};
  return v.get<bool>();
}
std::optional<std::string> optional_text_field(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text_field(v);
}

std::optional<MicChoice> mic_field(const Json& v) {
  if (v.is_null()) return std::nullopt;
  MicChoice mic;
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) mic.id = text_field(*it);
    if (auto it = v.find("label"); it != v.end()) mic.label = text_field(*it);
  } else if (v.is_array()) {
    if (v.size() > 2) throw BadField{};
    if (v.size() > 0) mic.id = text_field(v[0]);
    if (v.size() > 1) mic.label = text_field(v[1]);
  } else {
    throw BadField{};
  }
  return mic;
}

// Gains beyond the 32-bit range would be written back as null, which no reader accepts:
// such an entry is dropped on its own instead of costing the whole file.
std::map<std::string, float> gains_field(const Json& v) {
  if (!v.is_object()) throw BadField{};
  std::map<std::string, float> gains;
  for (auto& [label, number] : v.items()) {
    if (!number.is_number()) throw BadField{};
    auto gain = static_cast<float>(number.get<double>());
    if (std::isfinite(gain)) gains[label] = gain;
  }
  return gains;
}

void set_field(Settings& s, size_t index, const Json& v) {
  switch (index) {
    case 0: s.device_id = text_field(v); break;
    case 1: s.shortcut = text_field(v); break;
    case 2: s.cancel_shortcut = text_field(v); break;
    case 3: s.copy_to_clipboard = bool_field(v); break;
    case 4: s.language = text_field(v); break;
    case 5: s.paste_with = text_field(v); break;
    case 6: s.paste_with_chosen = bool_field(v); break;
    case 7: s.sounds = bool_field(v); break;
    case 8: s.account_email = optional_text_field(v); break;
    case 9: s.account_name = optional_text_field(v); break;
    case 10: s.account_picture = optional_text_field(v); break;
    case 11: s.close_hint_shown = bool_field(v); break;
    case 12: s.low_time_warned = text_field(v); break;
    case 13: s.setup_done = bool_field(v); break;
    case 14: s.start_at_login = bool_field(v); break;
    case 15: s.start_at_login_applied = bool_field(v); break;
    case 16: s.tray_shown = bool_field(v); break;
    case 17: s.mic_gains = gains_field(v); break;
    case 18: s.mic = mic_field(v); break;
  }
}

// A repeated name fails the read in the record itself and in its "mic" object; elsewhere
// (gains, unknown members) the last value counts.
bool has_forbidden_duplicate(std::string_view text, bool array_form) {
  const std::string mic_name = array_form ? "18" : "mic";
  for (const auto& path : duplicate_key_paths(text)) {
    if (path.empty()) return true;
    if (path.size() == 1 && path[0] == mic_name) return true;
  }
  return false;
}

// The value lines of the indented form, given the indentation of the field's line.
std::string pretty_value(const Settings& s, size_t index) {
  auto text = [](const std::string& t) { return json_quote(t); };
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? json_quote(*t) : std::string("null");
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  switch (index) {
    case 0: return text(s.device_id);
    case 1: return text(s.shortcut);
    case 2: return text(s.cancel_shortcut);
    case 3: return flag(s.copy_to_clipboard);
    case 4: return text(s.language);
    case 5: return text(s.paste_with);
    case 6: return flag(s.paste_with_chosen);
    case 7: return flag(s.sounds);
    case 8: return optional_text(s.account_email);
    case 9: return optional_text(s.account_name);
    case 10: return optional_text(s.account_picture);
    case 11: return flag(s.close_hint_shown);
    case 12: return text(s.low_time_warned);
    case 13: return flag(s.setup_done);
    case 14: return flag(s.start_at_login);
    case 15: return flag(s.start_at_login_applied);
    default: return flag(s.tray_shown);
  }
}

std::string gain_text(float gain) {
  return std::isfinite(gain) ? format_f32(gain) : std::string("null");
}

// Writes the record; `nl` and `indent` are empty for the compact form.
std::string write_settings(const Settings& s, bool pretty) {
  const std::string nl = pretty ? "\n" : "";
  const std::string in1 = pretty ? "  " : "";
  const std::string in2 = pretty ? "    " : "";
  const std::string colon = pretty ? ": " : ":";
  std::string out = "{" + nl;
  for (size_t i = 0; i < kFieldCount; ++i) {
    out += in1 + json_quote(kKeys[i]) + colon;
    if (i == 17) {
      if (s.mic_gains.empty()) {
        out += "{}";
      } else {
        out += "{" + nl;
        size_t n = 0;
        for (const auto& [label, gain] : s.mic_gains) {
          out += in2 + json_quote(label) + colon + gain_text(gain);
          out += (++n < s.mic_gains.size() ? "," : "") + nl;
        }
        out += in1 + "}";
      }
    } else if (i == 18) {
      if (s.mic) {
        out += "{" + nl + in2 + "\"id\"" + colon + json_quote(s.mic->id) + "," + nl + in2 +
               "\"label\"" + colon + json_quote(s.mic->label) + nl + in1 + "}";
      } else {
        out += "null";
      }
    } else {
      out += pretty_value(s, i);
    }
    out += (i + 1 < kFieldCount ? "," : "") + nl;
  }
  return out + "}";
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) return std::nullopt;
  // The parser takes a byte-order mark as white space; the file format does not.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (has_forbidden_duplicate(text, doc.is_array())) return std::nullopt;
  Settings settings;
  try {
    if (doc.is_array()) {
      if (doc.size() > kFieldCount) return std::nullopt;
      for (size_t i = 0; i < doc.size(); ++i) set_field(settings, i, doc[i]);
    } else {
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (auto it = doc.find(kKeys[i]); it != doc.end()) set_field(settings, i, *it);
      }
    }
  } catch (const BadField&) {
    return std::nullopt;
  }
  return settings;
}

std::string settings_to_pretty_json(const Settings& settings) {
  return write_settings(settings, true);
}
std::string settings_to_compact_json(const Settings& settings) {
  return write_settings(settings, false);
}

bool save_settings(const Settings& settings) {
  const std::string path = settings_path();
  if (!make_folders(app_config_dir()) ||
      !write_file_atomic(path, settings_to_pretty_json(settings), 0666)) {
    log_error("settings", "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

Settings load_settings() {
  const std::string path = settings_path();
  std::optional<std::string> text = read_file(path);
  if (!text && errno == ENOENT) return Settings{};  // no file yet
  std::optional<Settings> settings;
  if (text && is_valid_utf8(*text)) settings = parse_settings(*text);
  if (settings) return *settings;
  // Keep the unreadable file for the user before the defaults replace it.
  if (text) write_file_atomic(path + ".bad", *text, 0666);
  return Settings{};
}

}  // namespace qb
