#pragma once
// Counts the readers that were handed the whole of something we put on a selection, so a
// paste can tell when the focused program has taken its words.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qb::clipboard {

class HandOverCounter {
 public:
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // True once the count is above `count`; false at the deadline.
  bool wait_above(uint64_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

}  // namespace qb::clipboard
