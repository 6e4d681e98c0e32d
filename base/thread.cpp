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
  ThreadRegistry::Id id;
};

// Ends the thread's record as its thread-local objects are destroyed. Built before the body
// runs, it goes after every thread-local object the body built (an HTTP handle, say), so the
// record ends only when nothing but the system's own clean-up is left of the thread.
class Registration {
 public:
  explicit Registration(ThreadRegistry::Id id) : id_(id) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { thread_registry().leave(id_); }

 private:
  ThreadRegistry::Id id_;
};

void* run(void* arg) {
  {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    thread_local Registration registration(start->id);
    // The area names the thread where top and /proc show it (15 bytes at most).
    pthread_setname_np(pthread_self(), start->area.substr(0, 15).c_str());
    (void)run_guarded(start->area, start->body);  // logged there; a thread answers nobody
  }  // the body and what it holds are gone before the registration ends
  return nullptr;
}

// Creates the thread that runs `start` and takes it over; false when the system refused.
bool launch(pthread_t* handle, std::unique_ptr<Start> start, size_t stack, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool created = pthread_create(handle, &attr, run, start.get()) == 0;
  pthread_attr_destroy(&attr);
  if (created) start.release();
  return created;
}

bool create(pthread_t* handle, std::string area, std::function<void()> body, size_t stack, ThreadRole role,
            bool detached) {
  std::optional<ThreadRegistry::Id> id = thread_registry().enter(area, role);
  if (!id) return false;
  if (launch(handle, std::make_unique<Start>(Start{std::move(area), std::move(body), *id}), stack, detached)) {
    return true;
  }
  thread_registry().leave(*id);
  return false;
}

bool spawn_detached(std::string area, std::function<void()> body, size_t stack, ThreadRole role) {
  pthread_t handle;
  return create(&handle, std::move(area), std::move(body), stack, role, true);
}

}  // namespace

Outcome run_guarded(std::string_view area, const std::function<void()>& body) {
  Outcome finished = catch_failure(body);
  if (!finished) log_error(area, finished.error());
  return finished;
}

Thread::Thread(std::string area, std::function<void()> body, size_t stack, ThreadRole role) {
  pthread_t handle;
  started_ = create(&handle, std::move(area), std::move(body), stack, role, false);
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
  return spawn_detached(std::move(area), std::move(body), stack, ThreadRole::Job);
}

bool spawn_resident_thread(std::string area, std::function<void()> body, size_t stack) {
  return spawn_detached(std::move(area), std::move(body), stack, ThreadRole::Resident);
}

}  // namespace qb
