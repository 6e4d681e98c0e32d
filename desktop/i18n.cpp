/*
 * Answers lookups of interface texts from a message catalogue and takes a suggested language into
 * the settings. The catalogue and the language chain are built from the environment at first use,
 * so later changes to the variables have no effect. Adopting a suggestion leaves that chain as it
 * is.
 */
#include "desktop/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/lib.h"
#include "desktop/i18n_choice.h"
#include "desktop/state.h"

namespace qb {

extern const std::string_view kCatalogueScript;

namespace {

using Json = nlohmann::json;

struct I18n {
  std::vector<std::string> chain;
  Json catalogue;
};

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

const I18n& i18n() {
  // The first caller builds the state while concurrent callers wait; afterwards it is only read.
  static const I18n state = [] {
    I18n made;
    made.catalogue = parse_catalogue(kCatalogueScript);
    LanguageEnvironment env{utf8_env("QUORBELL_LANG"), utf8_env("LANGUAGE"), utf8_env("LC_ALL"),
                            utf8_env("LC_MESSAGES"), utf8_env("LANG")};
    made.chain = language_chain(made.catalogue, choose_language(made.catalogue, env));
    return made;
  }();
  return state;
}

}  // namespace

std::string translate(std::string_view key, const MessageArgs& args) {
  const I18n& state = i18n();
  return lookup_message(state.catalogue, state.chain, key, args);
}

// front() needs a chain with at least one entry.
const std::string& ui_language() { return i18n().chain.front(); }

void adopt_suggested_language(const std::optional<std::string>& language) {
  // Two or three letters a to z pass: "de" does, while "DE", "d" and "de-AT" are dropped silently.
  if (!language || language->size() < 2 || language->size() > 3) return;
  if (!std::all_of(language->begin(), language->end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return;
  }
  bool adopted = app_state().settings.with([&](Settings& settings) {
    // A language already chosen wins over the suggestion.
    if (settings.language != "unknown") return false;
    settings.language = *language;
    save_settings(settings);
    return true;
  });
  if (adopted) emit_event("settings-changed");
}

}  // namespace qb
