#pragma once
// The dictation shortcut through the xdg-desktop-portal GlobalShortcuts interface.
#include <chrono>
#include <functional>
#include <string>

#include "base/expected.h"
#include "integration/shortcut/dictation_shortcut.h"

namespace qb {

struct PortalTimings {
  // Each D-Bus method call, and the portal's answer to CreateSession (no dialog there).
  // The answer to BindShortcuts waits for the user without a limit.
  std::chrono::milliseconds call_limit{10000};
};

// What a shortcut session reaches beyond the portal. The process's own is
// process_portal_shortcut_environment(); tests put their own pieces in.
struct PortalShortcutEnvironment {
  PortalTimings timings;
  std::function<void()> register_host_app;
  // The parent id of the desktop's dialogs.
  std::function<std::string()> parent_window;
};
PortalShortcutEnvironment process_portal_shortcut_environment();

// The portal backend of the dictation shortcut: bound once, in the desktop's own dialog, so
// it has no cancel key and a change is made in the desktop's settings.
DictationShortcut& portal_shortcut();

// Binds the shortcut in a portal session on a thread of its own and sends Toggle for each
// activation; a failure is logged and notified, and the settings window opens. Returns at once.
void start_portal_shortcut(const std::string& accelerator);

// The session itself, on the calling thread: binds the trigger, then sends Toggle for every
// activation of "toggle" until the bus connection ends. A failing step is logged, notified
// and shown in the settings window.
void portal_shortcut_task(const PortalShortcutEnvironment& env, const std::string& trigger);

// Opens the session and binds the shortcut, then listens until the bus connection ends;
// fails with the first failing step's error text.
Outcome portal_bind_shortcut(const PortalShortcutEnvironment& env, const std::string& trigger);

}  // namespace qb
