#include "app/settings.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/files.h"
#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/lib.h"
#include "base/log.h"

namespace qb {
namespace {

using Json = nlohmann::json;

// One member of settings.json; the type of the member it stands for decides how its
// value is read and written.
using MicMember = std::optional<MicChoice> Settings::*;
using Member = std::variant<std::string Settings::*, bool Settings::*,
                            std::optional<std::string> Settings::*,
                            std::map<std::string, float> Settings::*, MicMember>;

struct Field {
  const char* key;
  Member member;
};

// The members in the order of the file; the array form holds them by this position.
constexpr Field kFields[] = {
    {"device_id", &Settings::device_id},
    {"shortcut", &Settings::shortcut},
    {"cancel_shortcut", &Settings::cancel_shortcut},
    {"copy_to_clipboard", &Settings::copy_to_clipboard},
    {"language", &Settings::language},
    {"paste_with", &Settings::paste_with},
    {"paste_with_chosen", &Settings::paste_with_chosen},
    {"sounds", &Settings::sounds},
    {"account_email", &Settings::account_email},
    {"account_name", &Settings::account_name},
    {"account_picture", &Settings::account_picture},
    {"close_hint_shown", &Settings::close_hint_shown},
    {"low_time_warned", &Settings::low_time_warned},
    {"setup_done", &Settings::setup_done},
    {"start_at_login", &Settings::start_at_login},
    {"start_at_login_applied", &Settings::start_at_login_applied},
    {"tray_shown", &Settings::tray_shown},
    {"mic_gains", &Settings::mic_gains},
    {"mic", &Settings::mic},
};
constexpr size_t kFieldCount = std::size(kFields);

// ---- reading ----

struct BadField {};

void read_value(const Json& v, std::string& text) {
  if (!v.is_string()) throw BadField{};
  text = v.get<std::string>();
}

void read_value(const Json& v, bool& flag) {
  if (!v.is_boolean()) throw BadField{};
  flag = v.get<bool>();
}

void read_value(const Json& v, std::optional<std::string>& text) {
  if (v.is_null()) {
    text.reset();
    return;
  }
  read_value(v, text.emplace());
}

// Gains beyond the 32-bit range would be written back as null, which no reader accepts:
// such an entry is dropped on its own instead of costing the whole file.
void read_value(const Json& v, std::map<std::string, float>& gains) {
  if (!v.is_object()) throw BadField{};
  gains.clear();
  for (auto& [label, number] : v.items()) {
    if (!number.is_number()) throw BadField{};
    auto gain = static_cast<float>(number.get<double>());
    if (std::isfinite(gain)) gains[label] = gain;
  }
}

// A choice is an object {"id", "label"} or an array [id, label]; missing parts stay empty.
void read_value(const Json& v, std::optional<MicChoice>& mic) {
  if (v.is_null()) {
    mic.reset();
    return;
  }
  MicChoice choice;
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) read_value(*it, choice.id);
    if (auto it = v.find("label"); it != v.end()) read_value(*it, choice.label);
  } else if (v.is_array()) {
    if (v.size() > 2) throw BadField{};
    if (v.size() > 0) read_value(v[0], choice.id);
    if (v.size() > 1) read_value(v[1], choice.label);
  } else {
    throw BadField{};
  }
  mic = std::move(choice);
}

void read_field(Settings& s, const Field& field, const Json& v) {
  std::visit([&](auto member) { read_value(v, s.*member); }, field.member);
}

// The field a member of the record stands for: by key, or by position in the array form.
const Field* field_named(const std::string& name, bool array_form) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (name == (array_form ? std::to_string(i) : kFields[i].key)) return &kFields[i];
  }
  return nullptr;
}

// A repeated name fails the read in the record itself and in a microphone choice; elsewhere
// (gains, unknown members) the last value counts.
bool has_forbidden_duplicate(std::string_view text, bool array_form) {
  for (const auto& path : duplicate_key_paths(text)) {
    if (path.empty()) return true;
    if (path.size() != 1) continue;
    const Field* field = field_named(path[0], array_form);
    if (field && std::holds_alternative<MicMember>(field->member)) return true;
  }
  return false;
}

// ---- writing ----

enum class Form { Pretty, Compact };

// Members of an object as (name, value text).
using Members = std::vector<std::pair<std::string, std::string>>;

// An object whose braces stand `depth` levels deep: "{}" when empty; in the indented
// form each member on a line of its own, one level deeper.
std::string object_text(const Members& members, Form form, size_t depth) {
  if (members.empty()) return "{}";
  const bool pretty = form == Form::Pretty;
  const std::string nl = pretty ? "\n" : "";
  const std::string indent(pretty ? 2 * depth : 0, ' ');
  const std::string member_indent(pretty ? 2 * (depth + 1) : 0, ' ');
  std::string out = "{" + nl;
  for (size_t i = 0; i < members.size(); ++i) {
    out += member_indent + json_quote(members[i].first) + (pretty ? ": " : ":") + members[i].second;
    out += (i + 1 < members.size() ? "," : "") + nl;
  }
  return out + indent + "}";
}

// The text of a field's value; objects among them are members of the record, one level deep.
std::string value_text(const std::string& text, Form) { return json_quote(text); }

std::string value_text(bool flag, Form) { return flag ? "true" : "false"; }

std::string value_text(const std::optional<std::string>& text, Form form) {
  return text ? value_text(*text, form) : "null";
}

std::string value_text(const std::map<std::string, float>& gains, Form form) {
  Members members;
  for (const auto& [label, gain] : gains) {
    members.emplace_back(label, std::isfinite(gain) ? format_f32(gain) : "null");
  }
  return object_text(members, form, 1);
}

std::string value_text(const std::optional<MicChoice>& mic, Form form) {
  if (!mic) return "null";
  return object_text({{"id", json_quote(mic->id)}, {"label", json_quote(mic->label)}}, form, 1);
}

std::string write_settings(const Settings& s, Form form) {
  Members members;
  for (const Field& field : kFields) {
    auto text = [&](auto member) { return value_text(s.*member, form); };
    members.emplace_back(field.key, std::visit(text, field.member));
  }
  return object_text(members, form, 0);
}

// ---- the file ----

// Settings are a few KiB; anything larger is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

// Set when the start found a settings.json it could neither use nor set aside: the rest of
// the run leaves that file as it is.
std::atomic<bool> g_leave_file_alone{false};

}  // namespace

Expected<Settings> read_stored_settings(const std::string& path) {
  Expected<std::string, ReadFailure> text = read_regular_file(path, kMaxFileBytes);
  if (!text) {
    if (text.error().kind == ReadFailure::Kind::Missing) return Settings{};
    return fail(describe(text.error()));
  }
  std::optional<Settings> settings;
  if (is_valid_utf8(*text)) settings = parse_settings(*text);
  if (!settings) return fail("not valid settings");
  return *settings;
}

namespace {

// Renames an unusable file to settings.json.bad before the defaults take its place: a rename
// needs neither space nor read permission, and keeps a FIFO or a link as it is. When even
// that fails, the file stays untouched and nothing is saved over it during this run.
void set_aside(const std::string& path, const std::string& problem) {
  const std::string unusable = path + " cannot be used (" + problem + ")";
  if (std::rename(path.c_str(), (path + ".bad").c_str()) == 0) {
    log_error("settings", unusable + "; kept as settings.json.bad, running on defaults");
    return;
  }
  const std::string refused = std::strerror(errno);
  g_leave_file_alone = true;
  log_error("settings", unusable + " and cannot be set aside (" + refused +
                            "); left untouched, running on defaults without saving");
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  Expected<Json, JsonRefusal> parsed = parse_json(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  const Json& doc = *parsed;
  // The parser takes a byte-order mark as white space; the file format does not.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (has_forbidden_duplicate(text, doc.is_array())) return std::nullopt;
  Settings settings;
  try {
    if (doc.is_array()) {
      if (doc.size() > kFieldCount) return std::nullopt;
      for (size_t i = 0; i < doc.size(); ++i) read_field(settings, kFields[i], doc[i]);
    } else {
      for (const Field& field : kFields) {
        if (auto it = doc.find(field.key); it != doc.end()) read_field(settings, field, *it);
      }
    }
  } catch (const BadField&) {
    return std::nullopt;
  }
  return settings;
}

std::string settings_to_pretty_json(const Settings& settings) {
  return write_settings(settings, Form::Pretty);
}
std::string settings_to_compact_json(const Settings& settings) {
  return write_settings(settings, Form::Compact);
}

bool save_settings(const Settings& settings) {
  if (g_leave_file_alone) return false;  // the start found a file it must not replace
  const std::string path = settings_path();
  if (!make_folders(app_config_dir()) ||
      !write_file_atomic(path, settings_to_pretty_json(settings), 0666)) {
    log_error("settings", "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<std::string> keepable_service_text(std::string_view text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++characters) {
    if (characters == kMaxKeptServiceText) return std::nullopt;
    std::optional<Utf8Char> decoded = decode_utf8(text, i);
    i += decoded ? decoded->length : 1;  // a stray byte counts as one
  }
  return std::string(text);
}

Settings load_settings() {
  const std::string path = settings_path();
  Expected<Settings> settings = read_stored_settings(path);
  if (settings) return *settings;
  set_aside(path, settings.error());
  return Settings{};
}

}  // namespace qb
