#include "integration/autostart.h"

namespace qb {

Outcome set_autostart(bool) { return fail("Start at login is not available yet."); }

}  // namespace qb
