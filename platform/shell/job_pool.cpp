/*
 * Worker threads take jobs first in, first out from a queue guarded by one mutex, and sleep on its
 * condition variable while there is nothing to do. The pool and its workers share ownership of the
 * queue, so it stays valid for a job still running after the pool is gone. Closing the queue ends
 * a worker the next time it looks there.
 */
#include "platform/shell/job_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/thread.h"

namespace qb::shell {

struct JobPool::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closed = false;
};

void JobPool::work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
      if (queue->closed) return;
      job = std::move(queue->jobs.front());
      // Popped under the lock but run after it is released, so a slow job does not block other
      // workers or `spawn`.
      queue->jobs.pop_front();
    }
    (void)run_guarded("job", job);  // logged there; nobody waits on a job
  }
}

JobPool::JobPool(size_t threads, Poster to_main) : queue_(std::make_shared<Queue>()), to_main_(std::move(to_main)) {
  for (size_t i = 0; i < threads; ++i) {
    // Resident: a job blocked in a slow call must not hold up the end of the process.
    if (!spawn_resident_thread("job", [queue = queue_] { work(queue); })) {
      log_error("job", "could not start a worker thread");
    }
  }
}

JobPool::~JobPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->jobs.clear();
  }
  queue_->wake.notify_all();
}

void JobPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

void JobPool::spawn(std::function<void()> job, std::function<void()> then) {
  // If `job` throws, the exception leaves before the post and `then` never runs.
  spawn([job = std::move(job), then = std::move(then), to_main = to_main_]() mutable {
    job();
    to_main(std::move(then));
  });
}

}  // namespace qb::shell
