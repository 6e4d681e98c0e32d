/*
 * Types keysyms into an X server as faked XTest key events over a connection of its own. A press
 * or release looks the keysym up in a local copy of the keyboard mapping, rewriting an unused key
 * code when no key gives it, and then sends the events spaced by the gap. What was pressed and
 * what was remapped is recorded, so that the destructor can release the keys and empty the
 * borrowed codes again.
 */
#include "platform/x11_input/x11_input.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <charconv>
#include <string>
#include <thread>

#include "platform/x11_errors/x11_errors.h"

namespace qb::x11_input {
namespace {

std::string keysym_text(uint32_t keysym) {
  // Room enough for the conversion never to fail: 32 bits take at most 8 hex digits. Keysym 65
  // gives "0x41".
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, keysym, 16).ptr;
  return "0x" + std::string(digits, end);
}

}  // namespace

KeySender::KeySender(Display* display, std::chrono::milliseconds gap) : display_(display), gap_(gap) {}

Expected<std::unique_ptr<KeySender>> KeySender::open(std::chrono::milliseconds gap,
                                                     const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) {
    const char* name = display_name ? display_name : XDisplayName(nullptr);
    return fail(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  }
  // Keeps programs started by this process from inheriting the connection.
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  x11::ignore_errors_of(display);
  // From here the sender owns the display, so the failures below close it through the destructor.
  std::unique_ptr<KeySender> sender(new KeySender(display, gap));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return fail("the X server does not offer XTest");
  }
  if (Outcome loaded = sender->load_keymap(); !loaded) return fail(loaded.error());
  return sender;
}

KeySender::~KeySender() {
  // Goes over a copy, since send() erases each released code from held_.
  for (KeyCode code : std::vector<KeyCode>(held_)) (void)send(code, false);  // nobody to tell
  for (KeyCode code : remapped_) {
    std::vector<KeySym> none(syms_per_code_, NoSymbol);
    XChangeKeyboardMapping(display_, code, static_cast<int>(syms_per_code_), none.data(), 1);
  }
  XCloseDisplay(display_);  // sends what is left and waits for the server
  // Comes after closing, so that errors arriving during the final wait for the server are still
  // ignored.
  x11::stop_ignoring_errors_of(display_);
}

Outcome KeySender::load_keymap() {
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(display_, &min_keycode, &max_keycode);
  // X keeps key codes within 8..255 and reports no negative counts.
  min_keycode_ = static_cast<KeyCode>(min_keycode);
  // Both ends count: codes 8 to 255 make 248.
  int count = max_keycode - min_keycode + 1;
  int syms_per_code = 0;
  KeySym* map = XGetKeyboardMapping(display_, min_keycode_, count, &syms_per_code);
  if (!map) return fail("cannot read the keyboard mapping");
  syms_per_code_ = static_cast<size_t>(syms_per_code);
  auto codes = static_cast<size_t>(count);
  keymap_.assign(map, map + codes * syms_per_code_);
  XFree(map);
  // The map is one flat run of rows, syms_per_code_ keysyms each, with row i for key code
  // min_keycode_ + i. A row of nothing but NoSymbol is a code that can be borrowed.
  for (size_t i = 0; i < codes; ++i) {
    const KeySym* first = keymap_.data() + i * syms_per_code_;
    if (std::all_of(first, first + syms_per_code_, [](KeySym s) { return s == NoSymbol; })) {
      spare_codes_.push_back(static_cast<KeyCode>(min_keycode_ + i));
    }
  }
  shift_code_ = XKeysymToKeycode(display_, XK_Shift_L);
  return {};
}

// Prefers a key that gives the keysym unshifted, even if a shifted one comes earlier. If
// min_keycode_ is 8 and row 30 holds "a" and "A", keysym 0x41 gives code 38 with Shift, unless
// some row has it in its first column. Without a Shift key the second column is not used.
Expected<KeySender::Key> KeySender::key_for(uint32_t keysym) {
  std::optional<Key> shifted;
  for (size_t i = 0; i * syms_per_code_ < keymap_.size(); ++i) {
    const KeySym* syms = &keymap_[i * syms_per_code_];
    auto code = static_cast<KeyCode>(min_keycode_ + i);
    if (syms[0] == keysym) return Key{code, false};
    if (!shifted && syms_per_code_ > 1 && syms[1] == keysym && shift_code_ != 0) {
      shifted = Key{code, true};
    }
  }
  if (shifted) return *shifted;
  // No key gives this keysym: borrow a spare key code, the least recently borrowed one
  // when all are taken.
  KeyCode code;
  // Codes are borrowed in the order of spare_codes_, so the number borrowed is also the index of
  // the next free one. With three spares, the fourth unknown keysym takes the first code again,
  // and that code moves to the back of the queue.
  if (remapped_.size() < spare_codes_.size()) {
    code = spare_codes_[remapped_.size()];
  } else if (!remapped_.empty()) {
    code = remapped_.front();
    remapped_.erase(remapped_.begin());
  } else {
    return fail("no key for keysym " + keysym_text(keysym));
  }
  std::vector<KeySym> syms(syms_per_code_, NoSymbol);
  syms[0] = keysym;
  // The same keysym in both columns, so that a held Shift does not change what the key gives.
  if (syms_per_code_ > 1) syms[1] = keysym;
  XChangeKeyboardMapping(display_, code, static_cast<int>(syms_per_code_), syms.data(), 1);
  // Brings the local copy in line with the server: the next lookup finds this keysym without
  // borrowing again, and no longer finds the one it replaced.
  std::copy(syms.begin(), syms.end(), keymap_.data() + (size_t{code} - min_keycode_) * syms_per_code_);
  remapped_.push_back(code);
  return Key{code, false};
}

Outcome KeySender::send(KeyCode code, bool down) {
  // Waits only for what is left of the gap: with a gap of 20 ms and the last event 5 ms ago, 15
  // ms. The first event goes out at once.
  if (events_sent_ > 0) std::this_thread::sleep_until(last_event_ + gap_);
  if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) {
    return fail("XTest refused a key event");
  }
  // Without the flush the event could stay in Xlib's buffer, and the gap would not separate the
  // events as the server sees them.
  XFlush(display_);
  last_event_ = std::chrono::steady_clock::now();
  ++events_sent_;
  if (down) {
    held_.push_back(code);
  } else {
    std::erase(held_, code);
  }
  return {};
}

Outcome KeySender::press(uint32_t keysym) {
  auto key = key_for(keysym);
  if (!key) return fail(key.error());
  if (key->shifted) {
    // Shift has to be down before the key and stays down until release(), which lets the key go
    // first.
    if (Outcome shift = send(shift_code_, true); !shift) return shift;
  }
  return send(key->code, true);
}

Outcome KeySender::release(uint32_t keysym) {
  auto key = key_for(keysym);
  if (!key) return fail(key.error());
  Outcome released = send(key->code, false);
  if (key->shifted && released) return send(shift_code_, false);
  return released;
}

Outcome KeySender::click(uint32_t keysym) {
  if (Outcome pressed = press(keysym); !pressed) return pressed;
  return release(keysym);
}

}  // namespace qb::x11_input
