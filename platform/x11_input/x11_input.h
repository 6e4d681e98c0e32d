#pragma once
// X11 input simulation over XTest: key presses, releases and clicks by keysym. A keysym
// that no key produces is put on a spare key code for as long as the layer is open.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/expected.h"

struct _XDisplay;  // Xlib's Display; Xlib's macros stay out of this header

namespace qb::x11_input {

class KeySender {
 public:
  // Connects to `display_name`, or to DISPLAY when it is null. `gap` is the pause kept
  // between two events sent to the server.
  static Expected<std::unique_ptr<KeySender>> open(std::chrono::milliseconds gap,
                                                   const char* display_name = nullptr);
  // Releases the keys still held, gives spare key codes back and closes the connection.
  ~KeySender();
  KeySender(const KeySender&) = delete;
  KeySender& operator=(const KeySender&) = delete;

  Outcome press(uint32_t keysym);
  Outcome release(uint32_t keysym);
  // A press followed by a release; Shift is held around it when the keysym sits on a
  // key's shifted level.
  Outcome click(uint32_t keysym);

  // When the last event went to the server.
  std::chrono::steady_clock::time_point last_event_time() const { return last_event_; }
  // The number of events sent so far.
  size_t events_sent() const { return events_sent_; }

 private:
  using KeyCode = uint8_t;
  using KeySym = unsigned long;
  struct Key {
    KeyCode code = 0;
    bool shifted = false;
  };
  KeySender(_XDisplay* display, std::chrono::milliseconds gap);
  Outcome load_keymap();
  Expected<Key> key_for(uint32_t keysym);
  Outcome send(KeyCode code, bool down);

  _XDisplay* display_;
  std::chrono::milliseconds gap_;
  std::chrono::steady_clock::time_point last_event_{};
  size_t events_sent_ = 0;
  KeyCode min_keycode_ = 0;
  size_t syms_per_code_ = 0;
  std::vector<KeySym> keymap_;         // syms_per_code_ entries per key code from min_keycode_
  std::vector<KeyCode> spare_codes_;   // key codes without any keysym, free for remapping
  std::vector<KeyCode> remapped_;      // spare codes we gave a keysym, oldest first
  std::vector<KeyCode> held_;
  KeyCode shift_code_ = 0;
};

}  // namespace qb::x11_input
