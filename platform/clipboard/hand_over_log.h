#pragma once
// When readers were handed the whole of something we put on a selection, so a paste can tell
// when the focused program has taken its words: the readers are counted by the instant they
// asked, since a program that copies every new selection as soon as it is set (GNOME's
// compositor does) asks before the paste keys, or on a busy machine just after them, and the
// program the keys reach asks after them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace qb::clipboard {

class HandOverLog {
 public:
  using Clock = std::chrono::steady_clock;

  // A reader that asked at `asked_at` has been handed everything.
  void add(Clock::time_point asked_at) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(asked_at);
      // A paste looks back to the fill of the one before it; should more readers than this
      // have come since, the oldest are forgotten and fewer copying programs are learnt.
      if (asked_.size() > kKept) asked_.pop_front();
    }
    changed_.notify_all();
  }
  // How many readers that asked at or after `from` and before `until` have been handed
  // everything.
  size_t count_asked(Clock::time_point from, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    return count_asked_locked(from, until);
  }
  // True once `count` readers that asked at or after `since` have been handed everything;
  // false at the deadline.
  bool wait_for(Clock::time_point since, size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline,
                               [&] { return count_asked_locked(since, Clock::time_point::max()) >= count; });
  }

 private:
  static constexpr size_t kKept = 64;

  size_t count_asked_locked(Clock::time_point from, Clock::time_point until) const {
    return static_cast<size_t>(std::count_if(asked_.begin(), asked_.end(), [&](Clock::time_point asked) {
      return asked >= from && asked < until;
    }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Clock::time_point> asked_;
};

}  // namespace qb::clipboard
