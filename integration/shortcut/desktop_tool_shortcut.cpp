/*
 * Runs the cancel-key tool on threads of its own, so arm_cancel never waits for it. Each request
 * applies the newest `armed` value, not its own: after a quick true then false, the last thread to
 * run applies false. The threads share ownership of ArmRequests, so it outlives them.
 */
#include "integration/shortcut/desktop_tool_shortcut.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/thread.h"

namespace qb {

struct DesktopToolShortcut::ArmRequests {
  std::function<void(bool)> apply;
  std::atomic<bool> armed{false};  // the latest request
  std::mutex applying;             // held while a request is applied

  std::mutex pending_lock;
  std::condition_variable settled;
  int pending = 0;  // requests not applied yet

  void begin() {
    std::lock_guard lock(pending_lock);
    ++pending;
  }
  void end() {
    std::lock_guard lock(pending_lock);
    if (--pending == 0) settled.notify_all();
  }
  void apply_latest() {
    // Declared before the lock, so the request is counted as done only after `applying` is
    // released, even if `apply` throws.
    struct End {
      ArmRequests* requests;
      ~End() { requests->end(); }
    } end{this};
    std::lock_guard lock(applying);
    apply(armed.load());
  }
};

DesktopToolShortcut::DesktopToolShortcut(Tools tools)
    : backend_(tools.backend),
      arm_thread_(std::move(tools.arm_thread)),
      set_shortcut_(std::move(tools.set_shortcut)),
      arm_requests_(std::make_shared<ArmRequests>()) {
  arm_requests_->apply = std::move(tools.arm_cancel_key);
}

void DesktopToolShortcut::arm_cancel(bool arm) {
  arm_requests_->armed.store(arm);
  // Counted before the thread starts, so settle() cannot miss it; if none starts, the count is
  // taken back.
  arm_requests_->begin();
  if (!spawn_thread(arm_thread_, [requests = arm_requests_] { requests->apply_latest(); })) arm_requests_->end();
}

Outcome DesktopToolShortcut::change_shortcut(std::string_view, std::string_view next) {
  return set_shortcut_(next);
}

void DesktopToolShortcut::settle() const {
  std::unique_lock lock(arm_requests_->pending_lock);
  arm_requests_->settled.wait(lock, [this] { return arm_requests_->pending == 0; });
}

}  // namespace qb
