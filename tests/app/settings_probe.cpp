// Loads settings.json as a start does, then saves a changed record as any later change
// does, for the tests that run the load as another user than theirs. Prints the loaded
// record in its compact form, then "saved" or "not saved".
#include <cstdio>

#include "app/settings.h"

int main() {
  qb::Settings settings = qb::load_settings();
  std::printf("%s\n", qb::settings_to_compact_json(settings).c_str());
  settings.device_id = "changed by the probe";
  std::printf("%s\n", qb::save_settings(settings) ? "saved" : "not saved");
  return 0;
}
