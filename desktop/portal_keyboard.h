#pragma once
// The portal keyboard worker: one long-lived worker owns the desktop portal's RemoteDesktop
// keyboard session and presses X keysyms in it on request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace qb {

// One key action: an X keysym pressed or released.
struct KeyEvent {
  int32_t keysym = 0;
  bool pressed = false;
  bool operator==(const KeyEvent&) const = default;
};

// Starts the worker once per process; later calls do nothing.
void start_keyboard_worker();

// Has the desktop carry out the events in order. Blocks up to 45 s for the worker's answer.
Outcome portal_send_keys(std::vector<KeyEvent> events);

}  // namespace qb
