/*
 * Picks the interface language and finds message texts. The path runs from the script to parsed
 * JSON, from the locale variables to a list of candidates, from the first candidate that fits to a
 * chain of codes, and along that chain to a text. Apart from language_environment, the functions
 * work on their arguments alone. A catalogue that is null or lacks the expected lists counts as
 * having no languages or texts, so a lookup then ends with the key itself.
 */
#include "app/i18n_choice.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "base/lib.h"

namespace qb {
namespace {

using Json = nlohmann::json;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

std::vector<std::string> known_codes(const Json& catalogue) {
  std::vector<std::string> codes;
  if (!catalogue.is_object()) return codes;
  auto languages = catalogue.find("languages");
  if (languages == catalogue.end() || !languages->is_array()) return codes;
  for (const Json& entry : *languages) {
    // Entries without a string code are skipped; the rest keep the catalogue's spelling, which is
    // what callers get back.
    if (entry.is_object() && entry.contains("code") && entry["code"].is_string()) {
      codes.push_back(entry["code"].get<std::string>());
    }
  }
  return codes;
}

// The order of the list is the priority: choose_language takes the first candidate that leads to a
// language.
std::vector<std::string> candidates(const LanguageEnvironment& env) {
  std::vector<std::string> list;
  if (env.quorbell_lang) list.push_back(*env.quorbell_lang);
  if (env.language) {
    size_t start = 0;
    // "de::fr" gives "de" from 0 to 2 and "fr" from 4 to 6; the empty part at 3 is dropped because
    // end equals start. After the last part start is size + 1, which ends the loop.
    while (start <= env.language->size()) {
      size_t end = env.language->find(':', start);
      if (end == std::string::npos) end = env.language->size();
      if (end > start) list.push_back(env.language->substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& value : {env.lc_all, env.lc_messages, env.lang}) {
    if (value && !value->empty()) list.push_back(*value);
  }
  return list;
}

// Goes from the closest match to the loosest. No result lets choose_language move on to the next
// candidate.
std::optional<std::string> language_of(std::string candidate, const std::vector<std::string>& known) {
  // "de_DE.UTF-8" becomes "de_DE" and then "de-DE"; "C.UTF-8" becomes "C" and is passed over.
  candidate = candidate.substr(0, candidate.find_first_of(".@"));
  std::replace(candidate.begin(), candidate.end(), '_', '-');
  if (candidate.empty() || candidate == "C" || candidate == "POSIX") return std::nullopt;
  // A full match must come before the regional rules below, which would otherwise send a listed
  // "pt-BR" to "pt-PT".
  for (const auto& code : known) {
    if (equal_ignoring_case(candidate, code)) return code;
  }
  auto is_known = [&](std::string_view code) {
    return std::find(known.begin(), known.end(), code) != known.end();
  };
  const bool regional = candidate.find('-') != std::string::npos;
  const std::string primary = ascii_lowercase(candidate.substr(0, candidate.find('-')));
  // "es-MX" becomes "es-419" when that is known, while "es" and "es-ES" go on to the plain "es"
  // further down.
  if (primary == "es" && regional && !equal_ignoring_case(candidate, "es-ES") && is_known("es-419")) {
    return "es-419";
  }
  if (primary == "pt" && is_known("pt-BR") && is_known("pt-PT")) {
    // A listed "pt-BR" has already matched above, so a region left over here, such as "pt-AO",
    // takes "pt-PT" and a bare "pt" takes "pt-BR".
    return regional ? "pt-PT" : "pt-BR";
  }
  if (is_known(primary)) return primary;
  // English is accepted even when the catalogue does not list it, so "en_US" ends the search
  // instead of leaving it to a later candidate.
  if (primary == "en") return "en";
  return std::nullopt;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

LanguageEnvironment language_environment() {
  return {utf8_env("QUORBELL_LANG"), utf8_env("LANGUAGE"), utf8_env("LC_ALL"), utf8_env("LC_MESSAGES"),
          utf8_env("LANG")};
}

Json parse_catalogue(std::string_view script) {
  constexpr std::string_view kMarker = "QRB_I18N_DATA = ";
  size_t at = script.find(kMarker);
  if (at == std::string_view::npos) return nullptr;
  // What follows the JSON has to go before parsing: blanks are trimmed first and semicolons
  // second, so an ending of "};" and a line break leaves "}".
  std::string_view rest = script.substr(at + kMarker.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
  Expected<Json, JsonRefusal> parsed = parse_json(rest);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::string choose_language(const Json& catalogue, const LanguageEnvironment& env) {
  const std::vector<std::string> known = known_codes(catalogue);
  for (const auto& candidate : candidates(env)) {
    if (auto code = language_of(candidate, known)) return *code;
  }
  return "en";
}

std::vector<std::string> language_chain(const Json& catalogue, const std::string& code) {
  std::vector<std::string> chain{code};
  if (catalogue.is_object() && catalogue.contains("languages") && catalogue["languages"].is_array()) {
    for (const Json& entry : catalogue["languages"]) {
      if (!entry.is_object() || entry.value("code", Json()) != code) continue;
      if (auto parent = entry.find("variantOf"); parent != entry.end() && parent->is_string()) {
        // Only the direct parent is added, not the parent's own parent. When it is "en", that code
        // stands in the chain twice, which merely repeats a lookup.
        chain.push_back(parent->get<std::string>());
      }
      // The first entry with this code decides; a later duplicate is not read.
      break;
    }
  }
  if (code != "en") chain.push_back("en");
  return chain;
}

std::string lookup_message(const Json& catalogue, const std::vector<std::string>& chain,
                           std::string_view key, const MessageArgs& args) {
  std::string flat(key);
  // Texts are stored under flat keys: "signin.ok.title" is looked up as "signin_ok_title", while
  // the fallback text keeps its dots.
  std::replace(flat.begin(), flat.end(), '.', '_');
  std::string text(key);
  const Json* catalogs = nullptr;
  if (catalogue.is_object() && catalogue.contains("catalogs")) catalogs = &catalogue["catalogs"];
  for (const auto& code : chain) {
    if (!catalogs || !catalogs->is_object() || !catalogs->contains(code)) continue;
    const Json& texts = (*catalogs)[code];
    if (!texts.is_object()) continue;
    auto found = texts.find(flat);
    // An empty text counts as missing, so the next language in the chain gets its turn.
    if (found != texts.end() && found->is_string() && !found->get<std::string>().empty()) {
      text = found->get<std::string>();
      break;
    }
  }
  for (const auto& [name, value] : args) {
    const std::string placeholder = "{" + name + "}";
    // The search resumes behind the inserted value. A value that contains its own placeholder is
    // therefore not filled again, which would never end.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

}  // namespace qb
