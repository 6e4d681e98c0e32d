#include "integration/tray.h"

namespace qb {

// The tray menu is built by the set-up once the tray layer is in place; until then there
// is no item to change.
void set_tray_toggle_accelerator(std::string_view) {}

void refresh_tray_menu() {}

}  // namespace qb
