#pragma once
// Records what taking over the desktop's shortcut asked of its environment.
#include <string>
#include <vector>

#include "app/settings.h"
#include "integration/shortcut/adoption.h"

namespace qb::test {

struct AdoptionRecord {
  std::vector<Settings> saved;
  std::vector<std::string> tray_accelerators;

  AdoptionEnvironment environment() {
    return {.save_settings =
                [this](const Settings& settings) {
                  saved.push_back(settings);
                  return true;
                },
            .show_tray_accelerator = [this](std::string_view accelerator) { tray_accelerators.emplace_back(accelerator); }};
  }
};

}  // namespace qb::test
