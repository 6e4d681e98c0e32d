#include "program/ending.h"

#include <string.h>

#include <chrono>
#include <string>

#include "app/i18n.h"
#include "app/state.h"
#include "base/log.h"
#include "base/process_end.h"
#include "base/thread_registry.h"
#include "dictation/dictation_state.h"
#include "insertion/clipboard.h"
#include "integration/notifications.h"
#include "integration/quit_step.h"
#include "integration/tray.h"

namespace qb {
namespace {

// The notification service's time to answer as the program ends.
constexpr std::chrono::milliseconds kNotificationLimit{2000};

void tell_kept_recording_discarded() {
  if (!app_state().retry_recording.with([](const auto& kept) { return kept.has_value(); })) return;
  log_error("exit", "the recording kept for sending again is discarded");
  show_notification(translate("desktop.notify.unsent.title"), translate("desktop.notify.unsent.discarded"),
                    {kNotificationLimit});
}

// After the jobs had their time: a dictation still under way now is lost.
void tell_dictation_dropped() {
  switch (dictation_state()) {
    case DictationState::Recording:
      log_error("exit", "the recording in progress is dropped");
      break;
    case DictationState::Sending:
      log_error("exit", "the recording being sent is dropped");
      break;
    case DictationState::Idle:
    case DictationState::Done:
      break;
  }
}

}  // namespace

void on_end_signal(const shell::AppHandle& app, int signal) {
  const char* name = sigabbrev_np(signal);
  log_error("exit", std::string("quitting on SIG") + (name ? name : std::to_string(signal)));
  quit_program(app);
}

void end_program(int code) {
  // A start that handed its arguments to the running instance ran nothing that could owe.
  if (!APP_HANDLE.is_set()) end_process(code);
  tell_kept_recording_discarded();
  remove_tray_pictures();
  (void)thread_registry().wait_for_jobs(kJobsAtExit);
  let_clipboard_keeper_copy();
  tell_dictation_dropped();
  // The jobs had their time: those still running are only named.
  end_process(code, std::chrono::milliseconds(0));
}

}  // namespace qb
