// The blocking-job pool: jobs run off the calling thread, follow-ups go through the
// main-thread poster, and a throwing job neither ends its worker nor the process.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "platform/shell/job_pool.h"

namespace qb::shell {
namespace {

using namespace std::chrono_literals;

TEST(JobPool, RunsJobsOnWorkersAndHandsFollowUpsToThePoster) {
  auto [posted_tx, posted_rx] = make_channel<std::function<void()>>();
  auto [done_tx, done_rx] = make_channel<std::thread::id>();
  JobPool pool(2, [tx = posted_tx](std::function<void()> task) { tx.send(std::move(task)); });

  pool.spawn([tx = done_tx] { tx.send(std::this_thread::get_id()); },
             [tx = done_tx] { tx.send(std::this_thread::get_id()); });

  auto worker = done_rx.recv_for(5s).value;
  ASSERT_TRUE(worker);
  EXPECT_NE(*worker, std::this_thread::get_id());
  auto follow_up = posted_rx.recv_for(5s).value;
  ASSERT_TRUE(follow_up);
  (*follow_up)();  // the poster's thread runs it: here, the test's own
  EXPECT_EQ(done_rx.recv_for(5s).value, std::this_thread::get_id());
}

TEST(JobPool, ThrowingJobLeavesTheWorkerRunning) {
  auto [done_tx, done_rx] = make_channel<int>();
  JobPool pool(1, [](std::function<void()>) { FAIL() << "no follow-up expected"; });
  pool.spawn([] { throw std::runtime_error("job failed on purpose"); }, [] {});
  pool.spawn([tx = done_tx] { tx.send(1); });
  EXPECT_EQ(done_rx.recv_for(5s).value, 1);
}

}  // namespace
}  // namespace qb::shell
