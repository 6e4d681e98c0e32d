#pragma once
// Global hot keys on X11: key grabs on the root window of a private connection, watched
// from the GLib main loop. Every call and every delivery happens on the thread that runs
// the default main context (the GTK main thread).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/expected.h"

namespace qb::hotkeys {

enum Modifier : uint32_t { kAlt = 1, kCtrl = 2, kShift = 4, kSuper = 8 };

struct HotKey {
  uint32_t id = 0;      // reported with each press and release
  uint32_t keysym = 0;  // X keysym of the key
  uint32_t modifiers = 0;
};

// Called for every press (true) and release (false) of a registered key.
using Handler = std::function<void(uint32_t id, bool pressed)>;

class X11HotKeys {
 public:
  // Connects to $DISPLAY; the reason when there is no display.
  static Expected<std::unique_ptr<X11HotKeys>> open(Handler handler);
  ~X11HotKeys();
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  // Grabs the key with every combination of Caps Lock and Num Lock, so the locks don't
  // matter. Fails when the key has no key code, another program holds it, or this id is
  // already registered.
  Outcome register_key(const HotKey& key);
  // Fails when the id is not registered.
  Outcome unregister_key(uint32_t id);

  struct Impl;

 private:
  explicit X11HotKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::hotkeys
