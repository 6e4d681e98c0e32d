/*
 * Replaces the stored shortcut with the one the desktop reports; a missing, unchanged or
 * unparsable report leaves settings and tray alone.
 */
#include "integration/shortcut/adoption.h"

#include <utility>

#include "app/settings.h"
#include "app/state.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {

AdoptionEnvironment process_adoption_environment(ShowAccelerator show_tray_accelerator) {
  return {.save_settings = save_settings, .show_tray_accelerator = std::move(show_tray_accelerator)};
}

void adopt_shortcut(const AdoptionEnvironment& env, const std::optional<std::string>& reported,
                    std::string_view current) {
  if (!reported || *reported == current || !parse_shortcut(*reported)) return;
  // Changed and saved within one `with` call, so what is saved already holds the new key.
  app_state().settings.with([&](Settings& settings) {
    settings.shortcut = *reported;
    env.save_settings(settings);
  });
  if (env.show_tray_accelerator) env.show_tray_accelerator(*reported);
}

}  // namespace qb
