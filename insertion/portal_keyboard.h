#pragma once
// The portal keyboard worker: one long-lived thread owns the desktop portal's RemoteDesktop
// keyboard session and presses X keysyms in it on request, one request at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "base/thread.h"

namespace qb {

// One key action: an X keysym pressed or released.
struct KeyEvent {
  int32_t keysym = 0;
  bool pressed = false;
  bool operator==(const KeyEvent&) const = default;
};

struct KeyRequest {
  std::vector<KeyEvent> events;
  Sender<Outcome> reply;
  std::chrono::steady_clock::time_point deadline;  // when the caller stops waiting
};

struct KeyboardWorkerConfig {
  std::chrono::milliseconds answer_wait{45000};
  std::chrono::milliseconds ask_again_after{20000};
  std::chrono::milliseconds key_gap{8};
  std::function<std::optional<std::string>()> load;  // the stored restore token
  std::function<void(const std::string&)> save;
  std::function<std::string()> parent_window;  // "" for none
  // Resident for the process's worker, which is never destroyed and so never joins its thread.
  ThreadRole thread_role = ThreadRole::Owned;
};

class KeyboardWorker {
 public:
  // Starts the worker thread, which opens the session at once (the desktop may ask the user).
  explicit KeyboardWorker(KeyboardWorkerConfig config);
  // Closes the queue and waits for the thread.
  ~KeyboardWorker();

  // Queues the events and waits for the answer up to `answer_wait` from now. A request
  // whose caller stopped waiting is dropped by the worker, never carried out later.
  Outcome send_keys(std::vector<KeyEvent> events);

 private:
  KeyboardWorkerConfig config_;
  Sender<KeyRequest> queue_;
  Thread thread_;
};

// Starts the process's worker once; later calls do nothing.
void start_keyboard_worker();

// Has the desktop carry out the events in order through the process's worker. Blocks up
// to 45 s.
Outcome portal_send_keys(std::vector<KeyEvent> events);

// The keyboard-permission file: the RemoteDesktop restore token.
std::string keyboard_permission_path();
std::optional<std::string> load_keyboard_permission();
// Written with mode 0600 through a temporary file; failures are ignored.
void save_keyboard_permission(const std::string& token);

}  // namespace qb
