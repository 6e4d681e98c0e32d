#include "program/startup.h"

#include <cerrno>
#include <cstring>

#include "app/api_client.h"
#include "base/files.h"
#include "base/lib.h"
#include "base/log.h"

namespace qb {

std::optional<std::string> read_session_token() {
  const std::string path = session_path();
  // Read as settings.json is: a FIFO, a device or a huge file at the path never holds the start.
  Expected<std::string, ReadFailure> text = read_regular_file(path, kMaxSessionTokenBytes);
  if (!text) {
    if (text.error().kind != ReadFailure::Kind::Missing) {
      log_error("session", path + " cannot be used (" + describe(text.error()) + "); signed out");
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) return std::nullopt;
  std::string token = trim_unicode(*text);
  if (!is_usable_session_token(token)) return std::nullopt;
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
