#pragma once
// Runs the default GLib main context, as the GTK main thread would, until a condition holds.
#include <glib.h>

#include <chrono>
#include <functional>

#include "tests/support/hang_limit.h"

namespace qb::test {

// True when `done` became true before the limit.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A timer wakes the loop now and then, so the deadline is seen.
    GSource* timer = g_timeout_source_new(20);
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(timer, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

}  // namespace qb::test
