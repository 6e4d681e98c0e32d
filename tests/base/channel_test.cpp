// The channel's send hook: a receiver that waits on something else learns of every value
// and of the last sender leaving, and hears nothing once it has ended the calls.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

TEST(ChannelSendHook, RunsAfterEachValueAndWhenTheLastSenderLeaves) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::string> heard;
  receiver.on_send([&] { heard.push_back("ring"); });
  Sender<int> second = sender;
  sender.send(1);
  second.send(2);
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(receiver.try_recv(), 1);  // the value is in the channel when the hook runs

  sender.reset();  // another sender is still there
  EXPECT_EQ(heard.size(), 2u);
  second.reset();
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_TRUE(receiver.recv_for(std::chrono::milliseconds(0)).closed);
}

TEST(ChannelSendHook, AnEmptyHookEndsTheCalls) {
  auto [sender, receiver] = make_channel<int>();
  int rings = 0;
  receiver.on_send([&] { ++rings; });
  sender.send(1);
  receiver.on_send(nullptr);
  sender.send(2);
  sender.reset();
  EXPECT_EQ(rings, 1);
}

}  // namespace
}  // namespace qb
