#pragma once
// The pure rules behind the interface language: reading the catalogue script, choosing a
// language from the environment, the fallback chain and the message lookup.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n.h"

namespace qb {

// The locale variables, each none when unset or not UTF-8.
struct LanguageEnvironment {
  std::optional<std::string> quorbell_lang, language, lc_all, lc_messages, lang;
};

// The locale variables of this process.
LanguageEnvironment language_environment();

// The JSON object after "QRB_I18N_DATA = " in the script; null when it cannot be read.
nlohmann::json parse_catalogue(std::string_view script);

// The interface language code as the catalogue spells it; "en" when nothing matches.
std::string choose_language(const nlohmann::json& catalogue, const LanguageEnvironment& env);

// The codes to look in: the language, its parent variant, then "en".
std::vector<std::string> language_chain(const nlohmann::json& catalogue, const std::string& code);

// The text of a dotted key along the chain with "{name}" arguments filled; the key itself
// when no language has a text.
std::string lookup_message(const nlohmann::json& catalogue, const std::vector<std::string>& chain,
                           std::string_view key, const MessageArgs& args);

}  // namespace qb
