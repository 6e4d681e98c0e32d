#pragma once
// The one managed application state, reached from any thread once setup stored APP_HANDLE.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dictation_command.h"
#include "app/settings.h"
#include "base/channel.h"
#include "base/guarded.h"
#include "platform/shell/shell.h"

namespace qb {

// A recording kept for Retry: the WebM bytes and its idempotency key.
struct RetryRecording {
  std::vector<uint8_t> webm;
  std::string idempotency_key;
};

struct State {
  Sender<DictationCommand> commands;
  std::chrono::steady_clock::time_point started;
  Guarded<Settings> settings;
  Guarded<std::optional<std::string>> session;
  Guarded<std::optional<std::string>> last_transcript;
  Guarded<std::optional<RetryRecording>> retry_recording;
  Guarded<uint64_t> last_release_ms;
};

// Hands the state to the process; called once by the start before the shell runs.
void install_state(std::unique_ptr<State> state);

// The shell's application handle; set once by setup, never cleared.
class AppHandleCell {
 public:
  void set(shell::AppHandle handle);  // a second store is ignored
  bool is_set() const;
  const shell::AppHandle& get() const;  // stops the process with "app handle" before set
};
extern AppHandleCell APP_HANDLE;

// The managed state; stops the process with "app handle" before APP_HANDLE is set.
State& app_state();

// Whole milliseconds since the process started.
uint64_t ms_since_start();

bool sounds_enabled();

struct DictationPrefs {
  std::optional<std::string> language;  // none when "unknown"
  std::string paste_with;
};
DictationPrefs dictation_prefs();

// Broadcasts an event to the pages when the application is running; otherwise nothing.
void emit_event(std::string_view event, const shell::Json& payload);
// The same with a null payload.
void emit_event(std::string_view event);

}  // namespace qb
