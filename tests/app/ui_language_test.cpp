// The program's own messages follow the language of its environment, read once at the first
// lookup: with QUORBELL_LANG set to a Mexican Spanish locale, Latin American words where that
// variant has its own, Spanish ones elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/i18n.h"

namespace qb {
namespace {

TEST(UiLanguage, TheProgramSpeaksTheLanguageOfItsEnvironment) {
  setenv("QUORBELL_LANG", "es_MX.UTF-8", /*overwrite=*/1);
  EXPECT_EQ(ui_language(), "es-419");
  EXPECT_EQ(translate("settings.pageTitle"), "Configuración de Quorbell");
  EXPECT_EQ(translate("desktop.tray.quit"), "Salir de Quorbell");
  EXPECT_EQ(translate("desktop.tray.account", {{"email", "ana@example.com"}}), "Cuenta: ana@example.com");
}

}  // namespace
}  // namespace qb
