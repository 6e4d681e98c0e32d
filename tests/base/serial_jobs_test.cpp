#include "base/serial_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/thread_registry.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Jobs added while an earlier one is still running wait for it and then run in the order
// they came, never two at once, and the caller never waits for them.
TEST(SerialJobs, RunOneAtATimeInArrivalOrder) {
  SerialJobs jobs("serial test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [done_tx, done_rx] = make_channel<std::string>();
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  auto job = [&, tx = done_tx](std::string name, bool hold) {
    return [&, tx, name, hold] {
      int now = ++running;
      most_at_once = std::max(most_at_once.load(), now);
      if (hold) released.wait();
      --running;
      tx.send(name);
    };
  };
  ASSERT_TRUE(jobs.add(job("first", true)));
  for (const char* name : {"second", "third", "fourth"}) ASSERT_TRUE(jobs.add(job(name, false)));
  EXPECT_EQ(done_rx.recv_for(50ms).value, std::nullopt);  // the first holds the rest back
  release.set_value();
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    std::optional<std::string> name = done_rx.recv_for(10s).value;
    ASSERT_TRUE(name);
    order.push_back(*name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(most_at_once.load(), 1);
}

// A job that throws is logged and the next still runs; once the queue is empty its thread
// ends, and a later job starts a new one.
TEST(SerialJobs, AThrowingJobDoesNotStopTheQueue) {
  SerialJobs jobs("serial throw test");
  auto [done_tx, done_rx] = make_channel<int>();
  ASSERT_TRUE(jobs.add([] { throw std::runtime_error("broken job"); }));
  ASSERT_TRUE(jobs.add([tx = done_tx] { tx.send(1); }));
  EXPECT_EQ(done_rx.recv_for(10s).value, 1);
  EXPECT_TRUE(thread_registry().wait_for_jobs(10s).empty());
  ASSERT_TRUE(jobs.add([tx = done_tx] { tx.send(2); }));
  EXPECT_EQ(done_rx.recv_for(10s).value, 2);
}

TEST(SerialJobs, AJobWithoutAThreadIsDroppedAndTheNextRuns) {
  SerialJobs jobs("serial refused test");
  auto [done_tx, done_rx] = make_channel<int>();
  thread_registry().refuse_next_start("serial refused test");
  EXPECT_FALSE(jobs.add([tx = done_tx] { tx.send(1); }));
  ASSERT_TRUE(jobs.add([tx = done_tx] { tx.send(2); }));
  EXPECT_EQ(done_rx.recv_for(10s).value, 2);
  EXPECT_EQ(done_rx.recv_for(50ms).value, std::nullopt);
}

}  // namespace
}  // namespace qb
