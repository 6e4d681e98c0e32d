#pragma once
// Jobs that must not overlap: they run one at a time, in the order they were added, on one
// background job (spawn_thread) that lives while there is work, so the caller never waits.
#include <functional>
#include <memory>
#include <string>

namespace qb {

class SerialJobs {
 public:
  explicit SerialJobs(std::string area);

  // Queues the job. False when no thread could be started for it: the job is dropped then.
  bool add(std::function<void()> job);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the running job, which may outlive this object
};

}  // namespace qb
