#include "account/account.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "account/web_address.h"
#include "app/api_client.h"
#include "app/build_config.h"
#include "app/error_message.h"
#include "app/i18n.h"
#include "app/quota.h"
#include "app/state.h"
#include "base/files.h"
#include "base/lib.h"
#include "base/log.h"
#include "integration/tray.h"

namespace qb {
namespace {

// The member of an object, or null when the value is no object or lacks it.
Json member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? Json(nullptr) : *found;
}

std::optional<std::string> string_member(const Json& value, const char* name) {
  Json found = member(value, name);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// A text of the user that the settings may keep: none when it is missing, no string or too
// long to keep.
std::optional<std::string> profile_text(const Json& user, const char* name) {
  std::optional<std::string> text = string_member(user, name);
  return text ? keepable_service_text(*text) : std::nullopt;
}

bool is_unknown_device(const Json& answer) {
  return string_member(member(answer, "quota"), "state") == "no_device";
}

// The service's account answer for the path; an answer that is no object is a bad answer.
ApiResult<Json> bootstrap(const std::string& path) {
  ApiResult<Json> answer = get_json(api_client(), path);
  if (answer && !answer->is_object()) return ApiError::network("bad answer");
  return answer;
}

// The answer after the device was made known to the service, when both steps succeed.
std::optional<Json> bootstrap_as_known_device(const std::string& path) {
  if (!identify_device(api_client())) return std::nullopt;
  ApiResult<Json> again = bootstrap(path);
  if (!again) return std::nullopt;
  return std::move(*again);
}

// Takes the e-mail, name and picture of the user; true when one of them changed (and the
// settings were saved).
bool adopt_account_fields(const Json& user, const std::string& email) {
  return app_state().settings.with([&](Settings& settings) {
    const auto before = std::make_tuple(settings.account_email, settings.account_name, settings.account_picture);
    settings.account_email = email;
    apply_profile(settings, user);
    if (std::tie(settings.account_email, settings.account_name, settings.account_picture) == before) return false;
    save_settings(settings);
    return true;
  });
}

void write_session_file(const std::string& token) {
  make_folders(app_config_dir());
  if (!write_file_atomic(session_path(), token, 0600)) {
    log_error("session", std::string("could not keep the sign-in for the next start: ") + std::strerror(errno));
  }
}

// Forgets the sign-in; with `only_token`, only while that token is still the one held, so a
// sign-in that finished meanwhile stays.
void forget_session(const std::optional<std::string>& only_token) {
  State& state = app_state();
  const bool forget = state.session.with([&](std::optional<std::string>& session) {
    if (only_token && session != only_token) return false;
    session.reset();
    return true;
  });
  if (!forget) return;
  unlink(session_path().c_str());
  state.settings.with([](Settings& settings) {
    settings.account_email.reset();
    settings.account_name.reset();
    settings.account_picture.reset();
    save_settings(settings);
  });
  refresh_tray_menu();
}

}  // namespace

Expected<Json> account_load_task() {
  State& state = app_state();
  const std::optional<std::string> token = state.session.get();
  const bool wants_language =
      token && state.settings.with([](const Settings& settings) { return settings.language == "unknown"; });
  const std::string path = wants_language ? "/v1/bootstrap?with=language" : "/v1/bootstrap";

  ApiResult<Json> first = bootstrap(path);
  if (!first) return fail(error_message(first.error()));
  Json answer = std::move(*first);
  if (is_unknown_device(answer)) {
    if (std::optional<Json> again = bootstrap_as_known_device(path)) answer = std::move(*again);
  }
  store_quota_state(member(answer, "quota"));

  const Json user = member(answer, "user");
  if (token && user.is_null()) {
    forget_session(token);
  } else if (std::optional<std::string> email = profile_text(user, "email")) {
    adopt_suggested_language(string_member(answer, "language"));
    if (adopt_account_fields(user, *email)) refresh_tray_menu();
  }
  return answer;
}

void apply_profile(Settings& settings, const Json& user) {
  settings.account_name.reset();
  if (std::optional<std::string> name = string_member(user, "name")) {
    std::string trimmed = trim_unicode(*name);
    if (!trimmed.empty()) settings.account_name = keepable_service_text(trimmed);
  }
  settings.account_picture.reset();
  if (std::optional<std::string> picture = profile_text(user, "picture_url")) {
    std::optional<std::string> host = https_host(*picture);
    if (host && host_within(*host, PICTURE_DOMAIN)) settings.account_picture = std::move(*picture);
  }
}

void finish_sign_in(const std::string& token, const Json& user, const std::optional<std::string>& language) {
  write_session_file(token);
  State& state = app_state();
  state.session.set(token);
  state.settings.with([&](Settings& settings) {
    settings.account_email = profile_text(user, "email");
    apply_profile(settings, user);
    save_settings(settings);
  });
  adopt_suggested_language(language);
  refresh_tray_menu();
}

void sign_out_local() { forget_session(std::nullopt); }

void sign_out_task() {
  (void)post_json(api_client(), "/auth/logout", Json::object());
  sign_out_local();
}

}  // namespace qb
