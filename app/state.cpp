/*
 * Holds the process-wide state and shell handle and gives other code short ways to read settings
 * and emit events. install_state writes a plain pointer without a lock, so it has to come before
 * APP_HANDLE.set: a thread that sees the handle as set then also sees the state.
 */
#include "app/state.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/immortal.h"

namespace qb {
namespace {

// The state and the handle are never destroyed: threads use them up to the process's end.
std::unique_ptr<State>& g_state = make_immortal<std::unique_ptr<State>>();
std::once_flag g_handle_once;
std::optional<shell::AppHandle>& g_handle = make_immortal<std::optional<shell::AppHandle>>();
std::atomic<bool> g_handle_set{false};

[[noreturn]] void stop_without_handle() {
  std::fputs("app handle\n", stderr);
  std::abort();
}

}  // namespace

AppHandleCell APP_HANDLE;

void install_state(std::unique_ptr<State> state) { g_state = std::move(state); }

void AppHandleCell::set(shell::AppHandle handle) {
  std::call_once(g_handle_once, [&] {
    g_handle = std::move(handle);
    // Stored last, with release order: a reader whose acquire load sees true also sees the
    // finished handle.
    g_handle_set.store(true, std::memory_order_release);
  });
}

bool AppHandleCell::is_set() const { return g_handle_set.load(std::memory_order_acquire); }

const shell::AppHandle& AppHandleCell::get() const {
  if (!is_set()) stop_without_handle();
  return *g_handle;
}

State& app_state() {
  // The handle is tested first because its acquire load is what makes reading the unguarded
  // g_state pointer sound.
  if (!APP_HANDLE.is_set() || !g_state) stop_without_handle();
  return *g_state;
}

uint64_t ms_since_start() {
  auto elapsed = std::chrono::steady_clock::now() - app_state().started;
  // Part milliseconds are cut off, so 1999 microseconds count as 1.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool sounds_enabled() {
  return app_state().settings.with([](const Settings& s) { return s.sounds; });
}

DictationPrefs dictation_prefs() {
  // Both values are taken in one visit to the settings, so they belong to the same record.
  return app_state().settings.with([](const Settings& s) {
    DictationPrefs prefs;
    if (s.language != "unknown") prefs.language = s.language;
    prefs.paste_with = s.paste_with;
    return prefs;
  });
}

void emit_event(std::string_view event, const shell::Json& payload) {
  if (APP_HANDLE.is_set()) APP_HANDLE.get().emit(event, payload);
}

void emit_event(std::string_view event) { emit_event(event, nullptr); }

}  // namespace qb
