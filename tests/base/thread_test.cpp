/*
 * Checks that threads are put on record when they start and taken off when they end, and that of
 * the three roles only jobs hold up wait_for_jobs. The first tests call enter and leave on a
 * registry of their own; the later ones start real threads and read the process-wide registry
 * through thread_registry(). That registry outlives each test, so those tests look for their own
 * area names in running(), and an empty answer from wait_for_jobs also depends on earlier jobs
 * having left.
 */
#include "base/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Areas = std::vector<std::string>;

// Holds the bodies given `wait()` until the test opens it.
class Gate {
 public:
  // The returned body holds its own copy of the shared future and never touches the Gate, so a
  // resident thread that nobody joins may still be waking after the Gate is gone.
  std::function<void()> wait() const {
    return [opened = opened_] { opened.wait(); };
  }
  // May be called once per Gate, as a second set_value on the same promise throws.
  void open() { open_.set_value(); }

 private:
  std::promise<void> open_;
  // Has to stay below open_, because members are initialised in declaration order and this one
  // takes its future from that promise.
  std::shared_future<void> opened_ = open_.get_future().share();
};

bool on_record(const std::string& area) {
  for (const RunningThread& thread : thread_registry().running()) {
    if (thread.area == area) return true;
  }
  return false;
}

TEST(ThreadRegistry, EachRoleIsRecordedInStartOrderAndOnlyJobsAreWaitedFor) {
  ThreadRegistry registry;
  auto job = registry.enter("job", ThreadRole::Job);
  auto owned = registry.enter("owned", ThreadRole::Owned);
  auto resident = registry.enter("resident", ThreadRole::Resident);
  // The handles are dereferenced for leave() below, so an empty one has to stop the test here.
  ASSERT_TRUE(job && owned && resident);
  EXPECT_EQ(registry.running(), (std::vector<RunningThread>{{"job", ThreadRole::Job},
                                                            {"owned", ThreadRole::Owned},
                                                            {"resident", ThreadRole::Resident}}));
  // A limit of zero turns the wait into a plain question: which jobs are running now?
  EXPECT_EQ(registry.wait_for_jobs(0ms), Areas{"job"});
  registry.leave(*job);
  EXPECT_EQ(registry.wait_for_jobs(0ms), Areas{});
  registry.leave(*owned);
  EXPECT_EQ(registry.running(), (std::vector<RunningThread>{{"resident", ThreadRole::Resident}}));
}

TEST(ThreadRegistry, TheWaitEndsWhenTheLastJobLeaves) {
  ThreadRegistry registry;
  auto first = registry.enter("first", ThreadRole::Job);
  auto second = registry.enter("second", ThreadRole::Job);
  const auto start = std::chrono::steady_clock::now();
  // The wait may begin before, between or after the two leaves, and the answer has to be empty in
  // each case. A wait that missed its wake-up would sleep for the full 60 s and fail the 30 s
  // check below.
  auto waited = std::async(std::launch::async, [&] { return registry.wait_for_jobs(60s); });
  registry.leave(*first);
  registry.leave(*second);
  EXPECT_EQ(waited.get(), Areas{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ThreadRegistry, TheWaitEndsAtItsLimitNamingTheJobsStillRunningInStartOrder) {
  Gate gate;
  ASSERT_TRUE(spawn_thread("first held", gate.wait()));
  ASSERT_TRUE(spawn_thread("second held", gate.wait()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thread_registry().wait_for_jobs(200ms), (Areas{"first held", "second held"}));
  // Proves that the wait lasted its whole limit and did not give up early while both jobs were
  // held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  gate.open();
  EXPECT_EQ(thread_registry().wait_for_jobs(30s), Areas{});
  EXPECT_FALSE(on_record("first held") || on_record("second held"));
}

TEST(ThreadRegistry, OwnedAndResidentThreadsAreSeenButNotWaitedFor) {
  Gate gate;
  Thread owned("owned held", gate.wait());
  ASSERT_TRUE(owned.started());
  ASSERT_TRUE(spawn_resident_thread("resident held", gate.wait()));
  EXPECT_THAT(thread_registry().running(), IsSupersetOf({RunningThread{"owned held", ThreadRole::Owned},
                                                         RunningThread{"resident held", ThreadRole::Resident}}));
  EXPECT_EQ(thread_registry().wait_for_jobs(0ms), Areas{});
  gate.open();
  // The body is blocked until the gate opens, so joining before open() would hang. Once join()
  // returns, the thread must already be off the record.
  owned.join();
  EXPECT_FALSE(on_record("owned held"));
}

// Notes, as it is destroyed, whether the thread named `area` is still on record.
class Witness {
 public:
  Witness(std::string area, std::atomic<bool>* on_record_at_end) : area_(std::move(area)), seen_(on_record_at_end) {}
  // Runs on whichever thread drops the last reference, and writes through seen_, so the flag has
  // to outlive that thread.
  ~Witness() { *seen_ = on_record(area_); }

 private:
  std::string area_;
  std::atomic<bool>* seen_;
};

// One Witness dies with the body's captures, the other with the thread's thread_local objects,
// which are destroyed after the body has returned. Both must still find the area on record. The
// flags are static so that a thread outlasting the wait still has somewhere valid to write.
TEST(ThreadRegistry, AJobLeavesOnlyOnceWhatItHeldAndBuiltIsGone) {
  static std::atomic<bool> capture_seen{false};
  static std::atomic<bool> thread_local_seen{false};
  // std::function needs a copyable callable, so the Witness sits behind a shared_ptr. It is moved
  // into the body because a reference kept here would delay its destructor until the job had left.
  auto capture = std::make_shared<Witness>("witnessed", &capture_seen);
  ASSERT_TRUE(spawn_thread("witnessed", [capture = std::move(capture)] {
    thread_local Witness built("witnessed", &thread_local_seen);
  }));
  EXPECT_EQ(thread_registry().wait_for_jobs(30s), Areas{});
  EXPECT_TRUE(capture_seen);
  EXPECT_TRUE(thread_local_seen);
}

TEST(ThreadRegistry, AnEscapingExceptionEndsOnlyItsThread) {
  // An exception leaving a plain std::thread function terminates the process, so reaching the next
  // line at all is part of the check.
  ASSERT_TRUE(spawn_thread("throwing", [] { throw std::runtime_error("test failure"); }));
  EXPECT_EQ(thread_registry().wait_for_jobs(30s), Areas{});
  EXPECT_FALSE(on_record("throwing"));
}

struct Starter {
  const char* name;
  bool (*start)(std::string area, std::function<void()> body);
};

const Starter kStarters[] = {
    {"job", [](std::string area, std::function<void()> body) { return spawn_thread(std::move(area), std::move(body)); }},
    {"resident",
     [](std::string area, std::function<void()> body) {
       return spawn_resident_thread(std::move(area), std::move(body));
     }},
    {"owned",
     [](std::string area, std::function<void()> body) {
       Thread thread(std::move(area), std::move(body));
       // The result is read before the local Thread is destroyed on the way out.
       return thread.started();
     }},
};

TEST(ThreadRegistry, ARefusedStartFailsOnceAndForItsAreaAlone) {
  for (const Starter& starter : kStarters) {
    SCOPED_TRACE(starter.name);
    // An area of its own per starter: the previous starter's thread may still be leaving.
    const std::string refused = std::string("refused ") + starter.name;
    auto [ran, runs] = make_channel<std::string>();
    // Each body carries its own copy of the sender. A refused start must therefore destroy its
    // body too, or the channel would stay open and the recv loop below would never end.
    auto body = [&ran = ran](std::string tag) { return [ran, tag] { ran.send(tag); }; };
    thread_registry().refuse_next_start(refused);
    EXPECT_TRUE(starter.start("other", body("other")));
    EXPECT_FALSE(starter.start(refused, body("refused")));
    EXPECT_FALSE(on_record(refused));
    EXPECT_TRUE(starter.start(refused, body("refused again")));
    // The channel closes once every body is gone, run or dropped.
    ran.reset();
    // The two threads may send in either order, and a multiset ignores order while still showing a
    // body that ran twice.
    std::multiset<std::string> tags;
    while (std::optional<std::string> tag = runs.recv()) tags.insert(*tag);
    EXPECT_EQ(tags, (std::multiset<std::string>{"other", "refused again"}));
  }
}

TEST(Thread, IsNamedAfterTheFirstFifteenBytesOfItsArea) {
  // Fifteen bytes and the terminating zero fill the buffer. The body writes to this local by
  // reference, so it is read only after join().
  char name[16] = {};
  Thread thread("a rather long area", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  thread.join();
  EXPECT_STREQ(name, "a rather long a");
}

}  // namespace
}  // namespace qb
