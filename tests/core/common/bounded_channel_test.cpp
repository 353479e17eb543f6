#include "core/common/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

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

TEST(BoundedChannel, SendersOnAFullChannelAreWokenForEveryKindOfReceive) {
  // Senders wait for room and the receiver is only woken when it waits, so every receive
  // must hand room back and every wait must be seen: nothing may stall or go missing.
  auto [sender, receiver] = make_channel<int>(4);
  constexpr int kPerSender = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([p, s = sender]() mutable {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(s.send(p * kPerSender + i));
    });
  }
  sender.close();
  std::vector<int> next(3, 0);  // each sender's values arrive in its order
  int received = 0;
  for (int round = 0;; ++round) {
    int value = -1;
    std::optional<int> got;
    if (round % 3 == 0) {
      got = receiver.receive();
      if (!got) break;
    } else {
      auto status = round % 3 == 1 ? receiver.receive_for(value, 1s) : receiver.try_receive(value);
      if (status == ChannelReceiver<int>::Status::Closed) break;
      if (status == ChannelReceiver<int>::Status::Value) got = value;
    }
    if (!got) continue;
    const int from = *got / kPerSender;
    EXPECT_EQ(*got % kPerSender, next[from]++);
    ++received;
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(received, 3 * kPerSender);
}

// Negative values stand for messages that a newer one may replace (progress), others for
// messages that must arrive (log lines, results).
bool replaceable(int newest) { return newest < 0; }

std::vector<int> drain(ChannelReceiver<int>& receiver) {
  std::vector<int> values;
  int value = 0;
  while (receiver.try_receive(value) == ChannelReceiver<int>::Status::Value) values.push_back(value);
  return values;
}

TEST(BoundedChannel, AReplacingSendTakesTheNewestPlaceOnlyWhenFullAndReplaceable) {
  auto [sender, receiver] = make_channel<int>(3);
  // Room left: queued, even behind a replaceable message.
  ASSERT_TRUE(sender.send_replacing_newest(1, replaceable));
  ASSERT_TRUE(sender.send_replacing_newest(-1, replaceable));
  ASSERT_TRUE(sender.send_replacing_newest(-2, replaceable));
  // Full with a replaceable newest: replaced at once, the older messages keep their places.
  ASSERT_TRUE(sender.send_replacing_newest(-3, replaceable));
  ASSERT_TRUE(sender.send_replacing_newest(-4, replaceable));
  EXPECT_EQ(drain(receiver), (std::vector<int>{1, -1, -4}));

  // A replaceable message is only ever replaced by the newest one: one that is followed by
  // a message that must arrive stays, and so does that message.
  ASSERT_TRUE(sender.send_replacing_newest(-5, replaceable));
  ASSERT_TRUE(sender.send(2));
  ASSERT_TRUE(sender.send_replacing_newest(-6, replaceable));
  ASSERT_TRUE(sender.send_replacing_newest(-7, replaceable));
  EXPECT_EQ(drain(receiver), (std::vector<int>{-5, 2, -7}));
}

TEST(BoundedChannel, AReplacingSendWaitsWhenTheNewestMustArrive) {
  auto [sender, receiver] = make_channel<int>(2);
  ASSERT_TRUE(sender.send_replacing_newest(-1, replaceable));
  ASSERT_TRUE(sender.send(1));
  std::atomic<int> sent{-1};
  std::thread blocked([&, s = sender]() mutable { sent = s.send_replacing_newest(-2, replaceable) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), -1);  // still waiting for room
  // Once there is room the value is queued behind the message it did not replace.
  std::vector<int> received;
  while (received.size() < 3) {
    if (auto value = receiver.receive()) received.push_back(*value);
  }
  blocked.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(received, (std::vector<int>{-1, 1, -2}));

  // A receiver that goes away releases a waiting sender, and later sends fail.
  ASSERT_TRUE(sender.send(2));
  ASSERT_TRUE(sender.send(3));
  std::thread released([&, s = sender]() mutable { sent = s.send_replacing_newest(-3, replaceable) ? 1 : 0; });
  receiver.close();
  released.join();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_FALSE(sender.send_replacing_newest(-4, replaceable));
}

}  // namespace
}  // namespace mirval
