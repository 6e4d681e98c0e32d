/*
 * Registers key grabs with the X server and turns the key events that come back into handler
 * calls. Registration grabs a key on the root window under four lock-key variants and waits for
 * the server's answer before recording it. A GLib source then polls the connection, and its
 * dispatch drains the queue into the press, release and mapping functions. These share the table
 * of grabs, which decides what a press means, and the table of held keys, which pairs a release
 * with its press.
 */
#include "platform/hotkeys/x11_hotkeys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <string>
#include <utility>

namespace qb::hotkeys {
namespace {

// Xlib reports errors through one process-wide handler. While a grab is checked, errors
// of our connection are collected here; errors of other connections go on to the handler
// that was installed before.
struct ErrorTrap {
  Display* display = nullptr;
  int first_error = 0;
  XErrorHandler previous = nullptr;
};
// One trap for the whole process, so calls to checked() must follow one another and never nest: an
// inner call would clear the state of the outer one.
ErrorTrap trap;

int trap_error(Display* display, XErrorEvent* event) {
  if (display == trap.display) {
    // A refused key can raise up to four errors, one per lock variant; the first is enough to
    // report.
    if (trap.first_error == 0) trap.first_error = event->error_code;
    return 0;
  }
  return trap.previous ? trap.previous(display, event) : 0;
}

// Runs `requests` and waits for the server's verdict; the first X error code, 0 when none.
template <class F>
int checked(Display* display, F&& requests) {
  trap = ErrorTrap{display, 0, XSetErrorHandler(trap_error)};
  requests();
  // Grab requests have no reply, so only this round trip guarantees that their errors have
  // arrived. False keeps queued key events for dispatch_pending().
  XSync(display, False);
  int error = trap.first_error;
  XSetErrorHandler(trap.previous);
  trap = ErrorTrap{};
  return error;
}

unsigned num_lock_mask(Display* display) {
  unsigned mask = Mod2Mask;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return mask;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      // Unused slots of the map hold 0, so without the first test a keyboard lacking Num Lock
      // would match them. Num Lock in row 4 gives 1 << 4 = 16, which is Mod2Mask.
      if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + i] == num_lock) {
        mask = 1u << modifier;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

unsigned x_modifiers(uint32_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kCtrl) mask |= ControlMask;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::string x_error_text(Display* display, int code) {
  std::array<char, 256> text{};
  XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
  return text.data();
}

}  // namespace

struct X11HotKeys::Impl {
  // The keysym is kept beside the key code because a new keyboard map can move the key;
  // on_mapping() looks the code up again from it.
  struct Grab {
    uint32_t keysym;
    KeyCode keycode;
    unsigned modifiers;
  };
  struct Source {
    // Must stay the first member: GLib hands back a GSource pointer that the callbacks cast to
    // Source.
    GSource base;
    GPollFD fd;
    Impl* impl;
  };

  Display* display = nullptr;
  Window root = 0;
  unsigned lock_masks[4] = {};
  Handler handler;
  std::map<uint32_t, Grab> grabs;
  std::map<KeyCode, uint32_t> held;  // pressed hot keys by key code, until released
  GSource* source = nullptr;

  ~Impl() {
    // The source goes before the display, since its callbacks call XPending on that connection.
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (display) XCloseDisplay(display);
  }

  void grab(const Grab& grab, bool on) {
    // The server matches modifiers exactly, so each lock state needs its own grab. With Num Lock
    // on Mod2 the masks are 0, 2, 16 and 18.
    for (unsigned lock : lock_masks) {
      if (on) {
        XGrabKey(display, grab.keycode, grab.modifiers | lock, root, False, GrabModeAsync,
                 GrabModeAsync);
      } else {
        XUngrabKey(display, grab.keycode, grab.modifiers | lock, root);
      }
    }
  }

  void set_lock_masks() {
    unsigned num_lock = num_lock_mask(display);
    lock_masks[0] = 0;
    lock_masks[1] = LockMask;
    lock_masks[2] = num_lock;
    lock_masks[3] = LockMask | num_lock;
  }

  void on_press(const XKeyEvent& event) {
    // Drops the lock bits so the state compares with the stored modifiers: Ctrl+Shift with Num
    // Lock on arrives as 21 and becomes 5.
    unsigned modifiers = event.state & kRelevantModifiers;
    for (const auto& [id, grab] : grabs) {
      if (grab.keycode == event.keycode && grab.modifiers == modifiers) {
        held[grab.keycode] = id;
        handler(id, true);
        // Leaving at once also lets the handler change the grabs, as the loop's iterator is not
        // used again.
        return;
      }
    }
  }

  // The modifiers may be let go before the key: a release belongs to the press of its key.
  void on_release(const XKeyEvent& event) {
    auto found = held.find(static_cast<KeyCode>(event.keycode));
    if (found == held.end()) return;
    uint32_t id = found->second;
    held.erase(found);
    // A key unregistered while it was down is forgotten without a call to the handler.
    if (grabs.contains(id)) handler(id, false);
  }

  // The keyboard map changed (a tool remapped a key code, a layout switch): grab again.
  void on_mapping(XMappingEvent& event) {
    XRefreshKeyboardMapping(&event);
    if (event.request != MappingKeyboard && event.request != MappingModifier) return;
    // The old grabs must go first, while the key codes and lock masks they were made with are
    // still stored.
    checked(display, [&] {
      for (const auto& [id, grab] : grabs) this->grab(grab, false);
    });
    set_lock_masks();
    checked(display, [&] {
      for (auto& [id, grab] : grabs) {
        grab.keycode = XKeysymToKeycode(display, grab.keysym);
        // Key code 0 means AnyKey to XGrabKey and would take the whole keyboard. Such an entry
        // stays listed and is tried again at the next mapping change.
        if (grab.keycode != 0) this->grab(grab, true);
      }
    });
  }

  void dispatch_pending() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) {
        on_press(event.xkey);
      } else if (event.type == KeyRelease) {
        on_release(event.xkey);
      } else if (event.type == MappingNotify) {
        on_mapping(event.xmapping);
      }
    }
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    // Events may already sit in Xlib's queue, for instance read in by XSync, and then the
    // descriptor alone would not wake the loop.
    return XPending(reinterpret_cast<Source*>(source)->impl->display) > 0;
  }
  static gboolean check(GSource* source) {
    auto* self = reinterpret_cast<Source*>(source);
    return XPending(self->impl->display) > 0;
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->impl->dispatch_pending();
    return G_SOURCE_CONTINUE;
  }

  void watch() {
    // Static because GLib keeps the pointer for as long as the source lives.
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    source = g_source_new(&funcs, sizeof(Source));
    auto* watched = reinterpret_cast<Source*>(source);
    // A plain pointer suffices: Impl stays at one heap address when its unique_ptr moves, and its
    // destructor removes the source.
    watched->impl = this;
    watched->fd.fd = ConnectionNumber(display);
    watched->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(source, &watched->fd);
    g_source_set_name(source, "quorbell hot keys");
    g_source_attach(source, nullptr);
  }
};

X11HotKeys::X11HotKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11HotKeys::~X11HotKeys() = default;

Expected<std::unique_ptr<X11HotKeys>> X11HotKeys::open(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return fail("cannot open the X display");
  impl->root = DefaultRootWindow(impl->display);
  impl->set_lock_masks();
  impl->handler = std::move(handler);
  impl->watch();
  return std::unique_ptr<X11HotKeys>(new X11HotKeys(std::move(impl)));
}

Outcome X11HotKeys::register_key(const HotKey& key) {
  if (impl_->grabs.contains(key.id)) return fail("this combination is already registered");
  KeyCode keycode = XKeysymToKeycode(impl_->display, key.keysym);
  if (keycode == 0) return fail("no key of this keyboard gives that key");
  Impl::Grab grab{key.keysym, keycode, x_modifiers(key.modifiers)};
  int failure = checked(impl_->display, [&] { impl_->grab(grab, true); });
  if (failure != 0) {
    // Release the lock variants that did go through.
    checked(impl_->display, [&] { impl_->grab(grab, false); });
    return fail(failure == BadAccess ? "another program has already taken this combination"
                                     : x_error_text(impl_->display, failure));
  }
  // Recorded only once all four variants are granted, so a failed registration leaves the id free.
  impl_->grabs.emplace(key.id, grab);
  return {};
}

Outcome X11HotKeys::unregister_key(uint32_t id) {
  auto found = impl_->grabs.find(id);
  if (found == impl_->grabs.end()) return fail("this combination is not registered");
  // Copied because the erase invalidates the iterator. The id is gone even if the server then
  // reports an error.
  Impl::Grab grab = found->second;
  impl_->grabs.erase(found);
  int failure = checked(impl_->display, [&] { impl_->grab(grab, false); });
  if (failure != 0) return fail(x_error_text(impl_->display, failure));
  return {};
}

}  // namespace qb::hotkeys
