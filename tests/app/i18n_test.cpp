/*
 * Checks how the interface language is chosen and how a text is found in it. A script is parsed
 * into a JSON catalogue, the environment picks one of its languages, language_chain lists that
 * language with its fallbacks, and lookup_message walks the chain and fills in the arguments. Most
 * tests run on a small catalogue in this source, so their results do not depend on the real
 * translations; the last one goes through the embedded catalogue. The environment is passed as a
 * value, so only the test of language_environment touches the process's own variables.
 */
#include "app/i18n_choice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qb {

extern const std::string_view kCatalogueScript;

namespace {

using Json = nlohmann::json;

// A catalogue of the real shape with the real sixteen codes and a few texts.
const char* kScript = R"(// generated
globalThis.QRB_I18N_DATA = {"languages":[{"code":"en"},{"code":"de"},{"code":"fr"},{"code":"es"},
{"code":"es-419","variantOf":"es"},{"code":"it"},{"code":"pt-BR"},{"code":"pt-PT"},{"code":"pl"},
{"code":"nl"},{"code":"el"},{"code":"cs"},{"code":"sv"},{"code":"hu"},{"code":"uk"},{"code":"ru"}],
"catalogs":{
 "en":{"desktop_tray_account":"Account: {email}","desktop_tray_start":"Start dictation",
       "only_en":"English only","pair":"{a} and {b}"},
 "es":{"desktop_tray_start":"Iniciar dictado","word":"ordenador","empty":""},
 "es-419":{"word":"computadora","empty":""},
 "de":{"desktop_tray_start":"Diktat starten","only_en":""}
}};
)";

// Parsed once, on first use, and then shared by the tests, which only read it.
const Json& catalogue() {
  static const Json parsed = parse_catalogue(kScript);
  return parsed;
}

// The other variables stay unset, so LANG alone decides.
LanguageEnvironment lang(const char* value) {
  LanguageEnvironment env;
  env.lang = value;
  return env;
}

TEST(LanguageChoice, FromLang) {
  struct Case {
    const char* lang;
    // The encoding after the '.' is dropped, and '_' and '-' as well as letter case make no
    // difference. Spanish with a region other than Spain goes to es-419, as es_MX does. Portuguese
    // without a region is pt-BR, but a region other than Brazil, such as pt_AO, gives pt-PT. A
    // language without a catalogue ends at "en".
    const char* want;
  } cases[] = {
      {"de_DE.UTF-8", "de"}, {"EN_us", "en"},       {"ES", "es"},         {"es_MX.UTF-8", "es-419"},
      {"es_ES.UTF-8", "es"}, {"es-es", "es"},       {"es", "es"},         {"es_419", "es-419"},
      {"pt_BR", "pt-BR"},    {"pt_PT", "pt-PT"},    {"pt_AO", "pt-PT"},   {"pt", "pt-BR"},
      {"C.UTF-8", "en"},     {"POSIX", "en"},       {"sr_RS@latin", "en"}, {"en_GB", "en"},
      {"uk_UA.UTF-8", "uk"}, {"zh_CN.UTF-8", "en"}, {"pt-br", "pt-BR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_language(catalogue(), lang(c.lang)), c.want) << c.lang;
  }
}

TEST(LanguageChoice, CandidateOrder) {
  LanguageEnvironment env;
  // LANGUAGE is a list in order of preference: sr has no catalogue, so fr is taken, before de and
  // before LANG.
  env.language = "sr:fr:de";
  env.lang = "de_DE";
  EXPECT_EQ(choose_language(catalogue(), env), "fr");

  env = {};
  env.quorbell_lang = "";
  env.lang = "it_IT";
  EXPECT_EQ(choose_language(catalogue(), env), "it");  // an empty QUORBELL_LANG is skipped

  // LANG is still it_IT from the step above, so QUORBELL_LANG is shown to win over three other
  // variables at once.
  env.quorbell_lang = "uk";
  env.language = "de";
  env.lc_all = "fr_FR";
  EXPECT_EQ(choose_language(catalogue(), env), "uk");

  env = {};
  env.lc_all = "";
  env.lc_messages = "nl_NL";
  env.lang = "de_DE";
  EXPECT_EQ(choose_language(catalogue(), env), "nl");  // empty LC_ALL counts as unset

  EXPECT_EQ(choose_language(catalogue(), {}), "en");
}

TEST(LanguageChoice, VariablesThatAreNotUtf8CountAsUnset) {
  // \xff is never valid in UTF-8, and the \xc3 below starts a two-byte character that has no
  // second byte. These variables stay changed after the test; the others are not affected because
  // they build their environment by hand.
  setenv("QUORBELL_LANG", "de\xff", 1);
  setenv("LANGUAGE", "", 1);
  setenv("LC_ALL", "fr_FR\xc3", 1);
  unsetenv("LC_MESSAGES");
  setenv("LANG", "it_IT.UTF-8", 1);
  LanguageEnvironment env = language_environment();
  EXPECT_FALSE(env.quorbell_lang);
  EXPECT_FALSE(env.lc_all);
  EXPECT_FALSE(env.lc_messages);
  // Set but empty stays an empty string here and is not turned into unset; it is choose_language
  // that passes over it and arrives at LANG.
  EXPECT_EQ(env.language, "");
  EXPECT_EQ(choose_language(catalogue(), env), "it");
}

TEST(LanguageChoice, UnreadableCatalogueGivesEnglish) {
  // The marker is there but the JSON after it does not parse; the last check covers a script
  // without the marker. Both give null, with which the later steps still work: the choice is
  // English and a lookup returns its key.
  Json broken = parse_catalogue("globalThis.QRB_I18N_DATA = {broken;");
  EXPECT_TRUE(broken.is_null());
  EXPECT_EQ(choose_language(broken, lang("de_DE")), "en");
  EXPECT_EQ(language_chain(broken, "en"), std::vector<std::string>{"en"});
  EXPECT_EQ(lookup_message(broken, {"en"}, "desktop.tray.start", {}), "desktop.tray.start");
  EXPECT_TRUE(parse_catalogue("no marker").is_null());
}

TEST(LanguageChain, VariantsFallBackThroughTheirParent) {
  EXPECT_EQ(language_chain(catalogue(), "en"), std::vector<std::string>{"en"});
  // The parent comes from "variantOf" in the catalogue. English closes the chain and is not listed
  // twice when it is the language itself.
  EXPECT_EQ(language_chain(catalogue(), "es-419"), (std::vector<std::string>{"es-419", "es", "en"}));
  EXPECT_EQ(language_chain(catalogue(), "de"), (std::vector<std::string>{"de", "en"}));
}

TEST(Lookup, FollowsTheChainAndFillsArguments) {
  auto chain419 = language_chain(catalogue(), "es-419");
  EXPECT_EQ(lookup_message(catalogue(), chain419, "word", {}), "computadora");
  // The dots of a key become underscores, so this looks for desktop_tray_start. es-419 has no such
  // text, so its parent es supplies it.
  EXPECT_EQ(lookup_message(catalogue(), chain419, "desktop.tray.start", {}), "Iniciar dictado");
  // Both Spanish texts are empty and English has none, so the search runs out and the key itself
  // comes back.
  EXPECT_EQ(lookup_message(catalogue(), chain419, "empty", {}), "empty");  // empty texts skipped
  auto de = language_chain(catalogue(), "de");
  EXPECT_EQ(lookup_message(catalogue(), de, "only.en", {}), "English only");
  EXPECT_EQ(lookup_message(catalogue(), de, "no.such.key", {{"x", "y"}}), "no.such.key");

  auto en = language_chain(catalogue(), "en");
  EXPECT_EQ(lookup_message(catalogue(), en, "desktop.tray.account", {{"email", "a@b.c"}}),
            "Account: a@b.c");
  // A placeholder without an argument stays visible in the text, and an argument without a
  // placeholder is ignored.
  EXPECT_EQ(lookup_message(catalogue(), en, "desktop.tray.account", {}), "Account: {email}");
  EXPECT_EQ(lookup_message(catalogue(), en, "desktop.tray.account", {{"other", "x"}}),
            "Account: {email}");
  // Each argument works on the result of the one before.
  EXPECT_EQ(lookup_message(catalogue(), en, "pair", {{"a", "{b}"}, {"b", "B"}}), "B and B");
  // Filling b first gives "{a} and {a}", and a then replaces both, so the order of the arguments
  // matters.
  EXPECT_EQ(lookup_message(catalogue(), en, "pair", {{"b", "{a}"}, {"a", "A"}}), "A and A");
  // Inserted text is not searched again for the same argument; otherwise "{a}{a}" would grow
  // without end.
  EXPECT_EQ(lookup_message(catalogue(), en, "pair", {{"a", "{a}{a}"}, {"b", "b"}}), "{a}{a} and b");
}

TEST(EmbeddedCatalogue, HoldsEveryInterfaceLanguageInItsOwnWords) {
  const Json embedded = parse_catalogue(kCatalogueScript);
  std::vector<std::string> codes;
  for (const Json& language : embedded.at("languages")) codes.push_back(language.at("code"));
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "de", "fr", "es", "es-419", "it", "pt-BR", "pt-PT", "pl", "nl",
                                             "el", "cs", "sv", "hu", "uk", "ru"}));
  const std::string english = lookup_message(embedded, {"en"}, "desktop.tray.start", {});
  for (const std::string& code : codes) {
    const std::vector<std::string> chain = language_chain(embedded, code);
    // A catalogue that is missing or stored under another code would fall back and answer "en"
    // here. es-419 is expected to answer "es", its parent's code.
    EXPECT_EQ(lookup_message(embedded, chain, "meta.locale", {}), code == "es-419" ? "es" : code);
    if (code != "en") {
      // Falling back to English would give the same text, so a difference shows that the language
      // or its parent has its own.
      EXPECT_NE(lookup_message(embedded, chain, "desktop.tray.start", {}), english) << code;
    }
  }
}

}  // namespace
}  // namespace qb
