#pragma once
// A keyboard-only session of the desktop portal's RemoteDesktop interface: opened with the
// user's permission (kept by a restore token), keysyms pressed in it, closed. Every call
// runs on the calling thread, which must have pushed its own GMainContext: Response
// signals of portal requests are dispatched there.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "insertion/portal_keyboard.h"

namespace qb {

struct KeyboardSession {
  GDBusConnection* connection = nullptr;  // the shared session bus, not owned
  std::string session_handle;
};

struct SessionOpening {
  std::optional<std::string> restore_token;
  std::function<void(const std::string&)> save;  // keeps a new restore token
  std::function<std::string()> parent_window;    // the parent id, "" for none
};

// Registers the application, creates the session, selects the keyboard, starts it (the
// desktop may show its dialog: no time limit) and saves a returned restore token.
Expected<KeyboardSession> open_keyboard_session(GDBusConnection* connection,
                                                const SessionOpening& opening);

// Sends the events in order, each after the previous one's reply and `gap`; stops at the
// first failure.
Outcome notify_keysyms(const KeyboardSession& session, const std::vector<KeyEvent>& events,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(8));

void close_keyboard_session(const KeyboardSession& session);

}  // namespace qb
