/*
 * Keeps the running threads in a map under one mutex. enter adds a record and returns its id,
 * leave erases it and wakes wait_for_jobs, which then looks again for records with the Job role.
 */
#include "base/thread_registry.h"

#include <algorithm>

#include "base/immortal.h"

namespace qb {

std::optional<ThreadRegistry::Id> ThreadRegistry::enter(std::string area, ThreadRole role) {
  std::lock_guard lock(mutex_);
  // One refusal stops one start: an area listed twice fails twice, then starts normally.
  if (auto refused = std::find(refused_.begin(), refused_.end(), area); refused != refused_.end()) {
    refused_.erase(refused);
    return std::nullopt;
  }
  Id id = next_id_++;
  threads_.emplace(id, RunningThread{std::move(area), role});
  return id;
}

void ThreadRegistry::leave(Id id) {
  {
    std::lock_guard lock(mutex_);
    threads_.erase(id);
  }
  left_.notify_all();
}

std::vector<RunningThread> ThreadRegistry::running() const {
  std::lock_guard lock(mutex_);
  std::vector<RunningThread> threads;
  for (const auto& [id, thread] : threads_) threads.push_back(thread);
  return threads;
}

std::vector<std::string> ThreadRegistry::wait_for_jobs(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The lock is released while waiting, so leave can get in; the condition runs with it held.
  left_.wait_for(lock, limit, [&] { return job_areas().empty(); });
  return job_areas();
}

void ThreadRegistry::refuse_next_start(std::string area) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(area));
}

// Callers must hold mutex_. Ids only rise, so map order is start order.
std::vector<std::string> ThreadRegistry::job_areas() const {
  std::vector<std::string> areas;
  for (const auto& [id, thread] : threads_) {
    if (thread.role == ThreadRole::Job) areas.push_back(thread.area);
  }
  return areas;
}

ThreadRegistry& thread_registry() {
  static ThreadRegistry& registry = make_immortal<ThreadRegistry>();
  return registry;
}

}  // namespace qb
