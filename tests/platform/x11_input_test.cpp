// XTest input simulation against a real X server: the keys arrive, and keysyms without a
// key get a borrowed key code that is given back when the layer closes.
#include "platform/x11_input/x11_input.h"

#include <gtest/gtest.h>

#include <vector>

// Xlib last: its macros clash with GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qb::x11_input {
namespace {

std::vector<KeySym> keyboard_mapping(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> copy(map, map + (max - min + 1) * per);
  XFree(map);
  return copy;
}

TEST(KeySender, PressesArriveAsTheirKeysymsAndTheKeymapIsRestored) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<KeySym> before = keyboard_mapping(display);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XSync(display, False);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);

  // Each press is looked up while the layer is open, as a client does when the key arrives.
  auto next_press = [&] {
    for (;;) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      KeySym keysym = NoSymbol;
      char text[16];
      XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (keysym != XK_Shift_L) return keysym;
    }
  };
  const std::vector<uint32_t> keysyms = {XK_v, XK_A, 0xE9, 0x010020AC, XK_Tab, XK_Return};
  std::vector<KeySym> received;
  {
    auto sender = KeySender::open(std::chrono::milliseconds(0));
    ASSERT_TRUE(sender) << sender.error();
    for (uint32_t keysym : keysyms) {
      ASSERT_TRUE((*sender)->click(keysym));
      received.push_back(next_press());
    }
    // "A" is Shift + a: two more events.
    EXPECT_EQ((*sender)->events_sent(), keysyms.size() * 2 + 2);
  }
  EXPECT_EQ(received, std::vector<KeySym>(keysyms.begin(), keysyms.end()));
  EXPECT_EQ(keyboard_mapping(display), before);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace qb::x11_input
