#pragma once
// Waiting inside a running shell: a watchdog that ends a stuck run, so a broken page fails
// its test instead of hanging it, and steps that run once a condition holds.
#include <glib.h>

#include <functional>
#include <utility>

#include "platform/shell/shell.h"
#include "tests/support/hang_limit.h"

namespace qb::test {

inline constexpr int kWatchdogExit = 99;

// Ends the run with kWatchdogExit once it has hung: a whole run's worth of waits on a loaded
// machine comes nowhere near this limit.
inline void arm_watchdog(const shell::AppHandle& app) {
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 5 * kHangLimit.count(), [](gpointer data) {
    static_cast<shell::AppHandle*>(data)->exit(kWatchdogExit);
    return G_SOURCE_REMOVE;
  }, new shell::AppHandle(app), [](gpointer data) { delete static_cast<shell::AppHandle*>(data); });
}

// Runs `then` once `check` holds, checking on the main loop between window-system events
// (which arrive asynchronously) until the watchdog ends the run.
inline void when(std::function<bool()> check, std::function<void()> then) {
  struct Wait {
    std::function<bool()> check;
    std::function<void()> then;
  };
  g_timeout_add_full(G_PRIORITY_LOW, 5, [](gpointer data) -> gboolean {
    auto* wait = static_cast<Wait*>(data);
    if (!wait->check()) return G_SOURCE_CONTINUE;
    wait->then();
    return G_SOURCE_REMOVE;
  }, new Wait{std::move(check), std::move(then)}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

}  // namespace qb::test
