/*
 * Puts one process-wide handler in front of the one Xlib had, dropping the errors of listed
 * displays and passing on the others.
 */
#include "platform/x11_errors/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/immortal.h"

namespace qb::x11 {
namespace {

std::mutex mutex;
// Never destroyed: an Xlib thread may still report an error while the process ends.
std::vector<Display*>& quiet_displays = make_immortal<std::vector<Display*>>();
XErrorHandler previous = nullptr;

int handle_error(Display* display, XErrorEvent* event) {
  XErrorHandler next;
  {
    // Held for the lookup only, so that the next handler may itself use these functions without a
    // deadlock.
    std::lock_guard lock(mutex);
    if (std::find(quiet_displays.begin(), quiet_displays.end(), display) != quiet_displays.end()) {
      return 0;
    }
    next = previous;
  }
  return next ? next(display, event) : 0;
}

}  // namespace

void ignore_errors_of(Display* display) {
  static std::once_flag installed;
  // Installing twice would make handle_error its own predecessor and have it call itself without
  // end.
  std::call_once(installed, [] {
    XErrorHandler old = XSetErrorHandler(handle_error);
    std::lock_guard lock(mutex);
    previous = old;
  });
  std::lock_guard lock(mutex);
  quiet_displays.push_back(display);
}

void stop_ignoring_errors_of(Display* display) {
  std::lock_guard lock(mutex);
  // Removes every entry of the display, so one call undoes repeated ignores.
  std::erase(quiet_displays, display);
}

}  // namespace qb::x11
