#include "base/thread.h"

#include <pthread.h>

#include <memory>
#include <utility>

#include "base/log.h"

namespace qb {
namespace {

struct Start {
  std::string area;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The area names the thread where top and /proc show it (15 bytes at most).
  pthread_setname_np(pthread_self(), start->area.substr(0, 15).c_str());
  (void)run_guarded(start->area, start->body);  // logged there; a thread answers nobody
  return nullptr;
}

bool create(pthread_t* handle, std::string area, std::function<void()> body, size_t stack,
            bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{std::move(area), std::move(body)};
  bool ok = pthread_create(handle, &attr, run, start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete start;
  return ok;
}

}  // namespace

Outcome run_guarded(std::string_view area, const std::function<void()>& body) {
  Outcome finished = catch_failure(body);
  if (!finished) log_error(area, finished.error());
  return finished;
}

Thread::Thread(std::string area, std::function<void()> body, size_t stack) {
  pthread_t handle;
  started_ = create(&handle, std::move(area), std::move(body), stack, false);
  if (started_) handle_ = handle;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

bool spawn_thread(std::string area, std::function<void()> body, size_t stack) {
  pthread_t handle;
  return create(&handle, std::move(area), std::move(body), stack, true);
}

}  // namespace qb
