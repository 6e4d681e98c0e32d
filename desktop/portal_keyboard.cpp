/*
 * Holds no keyboard session: every send answers with a failure.
 */
#include "desktop/portal_keyboard.h"

namespace qb {

void start_keyboard_worker() {}

Outcome portal_send_keys(std::vector<KeyEvent>) {
  return fail("The keyboard permission was not set up.");
}

}  // namespace qb
