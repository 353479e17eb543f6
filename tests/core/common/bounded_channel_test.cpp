#include "core/common/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mirval {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, SenderBlocksWhenFullAndIsReleasedWhenTheReceiverCloses) {
  auto [sender, receiver] = make_channel<int>(2);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  std::atomic<int> third{-1};
  std::thread blocked([&, s = std::move(sender)]() mutable { third = s.send(3) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(third.load(), -1);  // still waiting for room
  receiver.close();
  blocked.join();
  EXPECT_EQ(third.load(), 0);
}

TEST(BoundedChannel, DeliversInOrderThenReportsTheEndOnceEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>(64);
  auto second = sender;
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.send(i));
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(receiver.receive(), i);
  producer.join();
  int value = 0;
  EXPECT_EQ(receiver.try_receive(value), ChannelReceiver<int>::Status::Empty);  // `second` still open
  second.close();
  EXPECT_EQ(receiver.try_receive(value), ChannelReceiver<int>::Status::Closed);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace mirval
