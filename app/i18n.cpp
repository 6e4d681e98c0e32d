/*
 * Holds the catalogue and the language chain of this process and answers lookups from them. Both
 * are built at first use and then stay fixed, so a later change of the environment has no effect.
 * Adopting a suggested language changes the stored settings, not the interface language.
 */
#include "app/i18n.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/i18n_choice.h"
#include "app/state.h"
#include "base/immortal.h"

namespace qb {

extern const std::string_view kCatalogueScript;

namespace {

using Json = nlohmann::json;

struct I18n {
  // Never empty, since language_chain starts with the chosen code; ui_language relies on that for
  // front().
  std::vector<std::string> chain;
  Json catalogue;
};

// Never destroyed: jobs may still translate while the process ends.
const I18n& i18n() {
  static const I18n& state = make_immortal<I18n>([] {
    I18n made;
    // The catalogue must be parsed first, as both the choice and the chain read it.
    made.catalogue = parse_catalogue(kCatalogueScript);
    made.chain = language_chain(made.catalogue, choose_language(made.catalogue, language_environment()));
    return made;
  }());
  return state;
}

}  // namespace

std::string translate(std::string_view key, const MessageArgs& args) {
  const I18n& state = i18n();
  return lookup_message(state.catalogue, state.chain, key, args);
}

const std::string& ui_language() { return i18n().chain.front(); }

void adopt_suggested_language(const std::optional<std::string>& language) {
  // Two or three lower-case letters pass, such as "de" or "fil"; "pt-BR" with its five characters
  // is ignored.
  if (!language || language->size() < 2 || language->size() > 3) return;
  if (!std::all_of(language->begin(), language->end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return;
  }
  // The test for "unknown" and the change share one with() call. The event follows after it, and
  // only when the language was changed.
  bool adopted = app_state().settings.with([&](Settings& settings) {
    if (settings.language != "unknown") return false;
    settings.language = *language;
    save_settings(settings);
    return true;
  });
  if (adopted) emit_event("settings-changed");
}

}  // namespace qb
