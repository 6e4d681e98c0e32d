#pragma once
// When readers were handed the whole of something we put on a selection, so a paste can tell
// when the focused program has taken its words. A wait counts only the readers that asked
// after a given instant: a clipboard manager copies every new selection as soon as it is set,
// before the paste keys, while the program the keys reach asks after them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qb::clipboard {

class HandOverLog {
 public:
  using Clock = std::chrono::steady_clock;

  // A reader that asked at `asked_at` has been handed everything.
  void add(Clock::time_point asked_at) {
    {
      std::lock_guard lock(mutex_);
      if (!latest_asked_ || *latest_asked_ < asked_at) latest_asked_ = asked_at;
    }
    changed_.notify_all();
  }
  // True once a reader that asked at or after `since` has been handed everything; false at
  // the deadline.
  bool wait_for_reader(Clock::time_point since, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return latest_asked_ && *latest_asked_ >= since; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> latest_asked_;
};

}  // namespace qb::clipboard
