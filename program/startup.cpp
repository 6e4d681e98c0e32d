#include "program/startup.h"

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/lib.h"

namespace qb {

std::optional<std::string> read_session_token() {
  std::optional<std::string> text = read_file(session_path());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string token = trim_unicode(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

Expected<StartValues> load_start_values() {
  // Left by a run that ended in the middle of a save.
  remove_orphaned_temp_files(app_config_dir());
  StartValues values{load_settings(), std::nullopt};
  if (values.settings.device_id.size() != 36) {
    std::optional<std::string> id = new_device_id();
    if (!id) return fail(std::string("system randomness: ") + std::strerror(errno));
    values.settings.device_id = *id;
    save_settings(values.settings);
  }
  values.settings.paste_with = "shift_insert";
  values.settings.paste_with_chosen = false;
  values.session = read_session_token();
  return values;
}

}  // namespace qb
