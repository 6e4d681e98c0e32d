#pragma once
// Xlib has one error handler per process. Our private connections ignore their
// errors (a requestor window that vanished, a refused property); errors on every
// other connection go to whatever handler was installed before ours.
#include <X11/Xlib.h>

namespace qb::x11 {

void ignore_errors_of(Display* display);
void stop_ignoring_errors_of(Display* display);

}  // namespace qb::x11
