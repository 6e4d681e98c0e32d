#pragma once
// The blocking-job pool of the asynchronous page commands: a few worker threads that
// take jobs in order; a job's follow-up goes to the main thread.
#include <cstddef>
#include <functional>
#include <memory>

namespace qb::shell {

class JobPool {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // `to_main` carries follow-ups to the main thread.
  JobPool(size_t threads, Poster to_main);
  // Stops taking jobs; queued jobs are dropped, running ones finish on their own.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs `job` on a worker thread. An exception from it is logged.
  void spawn(std::function<void()> job);
  // Runs `job` on a worker thread, then `then` on the main thread.
  void spawn(std::function<void()> job, std::function<void()> then);

 private:
  struct Queue;
  static void work(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  Poster to_main_;
};

}  // namespace qb::shell
