#pragma once
// The process's record of its threads, from just before each starts until it has ended, so
// the end of the process can wait for the background jobs still running and tests can see
// what runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// How a thread relates to the end of the process.
enum class ThreadRole {
  Job,       // a background job: the end of the process waits for it, within a limit
  Owned,     // joined by the object that started it
  Resident,  // lives as long as the process: nothing waits for it
};

struct RunningThread {
  std::string area;
  ThreadRole role;
  bool operator==(const RunningThread&) const = default;
};

class ThreadRegistry {
 public:
  using Id = uint64_t;

  // Records a thread about to start; none when its start is refused (see refuse_next_start).
  std::optional<Id> enter(std::string area, ThreadRole role);
  // Ends the record of a thread, at its very end.
  void leave(Id id);

  // The threads recorded now, in the order they started.
  std::vector<RunningThread> running() const;

  // Waits until no job runs or `limit` has passed, and returns the areas of the jobs still
  // running, in the order they started (empty when every job ended). A job must not call it.
  std::vector<std::string> wait_for_jobs(std::chrono::milliseconds limit);

  // For tests: the next thread of `area` fails to start as if the system had refused it.
  void refuse_next_start(std::string area);

 private:
  std::vector<std::string> job_areas() const;

  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::map<Id, RunningThread> threads_;
  Id next_id_ = 0;
  std::vector<std::string> refused_;
};

// The process's registry, through which every Thread and spawned thread starts. It is never
// destroyed: a thread ending while the process exits still finds it.
ThreadRegistry& thread_registry();

}  // namespace qb
