/*
 * Turns a failed call into one readable text by trying, in order, the network text, a table of
 * service codes and a fallback that depends on the language.
 */
#include "app/error_message.h"

#include <array>
#include <utility>

#include "app/i18n.h"

namespace qb {
namespace {

// Service error codes with a text of their own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCodeTexts{{
    {"user_blocked", "indicator.error.accountBlocked"},
    {"device_blocked", "indicator.error.deviceBlocked"},
    {"audio_too_large", "indicator.error.tooLong"},
    {"service_disabled", "indicator.error.paused"},
    {"no_providers_enabled", "indicator.error.paused"},
    {"all_providers_failed", "indicator.error.server"},
}};

}  // namespace

std::string error_message_in(const ApiError& error, std::string_view ui_lang) {
  const ServerError* server = error.server();
  // Without a server error there is no code to look up, so this test must precede the loop that
  // dereferences it.
  if (!server) return translate("desktop.error.network");
  for (auto [code, key] : kCodeTexts) {
    if (server->code == code) return translate(key);
  }
  // Reached only by codes outside the table. The comparison is exact, so a regional code such as
  // "en-GB" gets the generic text.
  return ui_lang == "en" ? server->message : translate("indicator.error.generic");
}

std::string error_message(const ApiError& error) { return error_message_in(error, ui_language()); }

}  // namespace qb
