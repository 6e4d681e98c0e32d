#pragma once
// Plain OS threads with an explicit stack size, each recorded in the process's thread
// registry while it runs and named after its area. Every body runs inside a catch-all: an
// escaping exception is logged under the thread's area instead of ending the process.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/thread_registry.h"

namespace qb {

inline constexpr size_t kDefaultStack = 2u << 20;  // 2 MiB

// A joinable thread; the destructor joins when the owner has not. Recorded as Owned, or as
// Resident when its owner lives as long as the process and so never joins it.
class Thread {
 public:
  Thread() = default;
  Thread(std::string area, std::function<void()> body, size_t stack = kDefaultStack,
         ThreadRole role = ThreadRole::Owned);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // False when the thread could not be created (the body never runs).
  bool started() const { return started_; }
  void join();

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Runs `body` inside the same catch-all as every thread body (catch_failure): an escaping
// exception is logged under `area` and its text is the failure.
Outcome run_guarded(std::string_view area, const std::function<void()>& body);

// Starts a background job: a detached thread recorded as a Job until it has ended, so the
// end of the process waits for it. False when it could not be created.
bool spawn_thread(std::string area, std::function<void()> body, size_t stack = kDefaultStack);

// Starts a detached thread that lives as long as the process (a service loop), recorded as
// Resident: nothing waits for it. False when it could not be created.
bool spawn_resident_thread(std::string area, std::function<void()> body, size_t stack = kDefaultStack);

}  // namespace qb
