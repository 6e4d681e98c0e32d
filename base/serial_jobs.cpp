#include "base/serial_jobs.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/thread.h"

namespace qb {

struct SerialJobs::Queue {
  std::string area;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool draining = false;  // a thread takes jobs until the queue is empty
};

SerialJobs::SerialJobs(std::string area) : queue_(std::make_shared<Queue>()) { queue_->area = std::move(area); }

bool SerialJobs::add(std::function<void()> job) {
  std::lock_guard lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  if (queue_->draining) return true;
  auto drain = [queue = queue_] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard hold(queue->mutex);
        if (queue->jobs.empty()) {
          queue->draining = false;
          return;
        }
        next = std::move(queue->jobs.front());
        queue->jobs.pop_front();
      }
      (void)run_guarded(queue->area, next);  // logged there; the next job still runs
    }
  };
  // The thread waits for the lock held here before it takes the first job.
  if (spawn_thread(queue_->area, drain)) {
    queue_->draining = true;
    return true;
  }
  queue_->jobs.pop_back();
  return false;
}

}  // namespace qb
