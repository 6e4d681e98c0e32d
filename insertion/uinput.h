#pragma once
// The uinput virtual keyboard of Wayland sessions ("Quorbell virtual keyboard").
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.h"
#include "base/guarded.h"

namespace qb {

// The device's descriptor, -1 while there is none. Set once at start, never cleared: the
// device lives until the process ends. Paste code holds the lock for a whole key sequence.
extern Guarded<int> VIRTUAL_KEYBOARD;

// The keys the device announces: left Ctrl, left Shift, V, Insert, Space.
inline constexpr uint16_t VIRTUAL_KEYBOARD_KEYS[] = {29, 42, 47, 110, 57};

// On Wayland: creates the device once (a second call while it exists changes nothing). On a
// failure writes "[quorbell] virtual keyboard: {}" and starts the portal keyboard worker.
void create_virtual_keyboard();

// The creation steps on an open uinput descriptor, for tests: announce the keys, describe
// and create the device. The failure text names the step ("UI_SET_KEYBIT: ...").
Outcome set_up_virtual_keyboard(int fd);

// Writes one key event and its report, then waits 8 ms. The write error's text on failure.
Outcome uinput_emit_key(int fd, uint16_t code, int32_t value);

bool virtual_keyboard_ready();

// The 24-byte input event record and the 92-byte device setup record, as written.
std::string input_event_record(uint16_t type, uint16_t code, int32_t value);
std::string device_setup_record();

}  // namespace qb
