// The tests' own X server serves every client that connects, whatever other clients do
// meanwhile: a test that looks at the windows through short connections of its own must
// never make the server drop the program it is starting.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/xvfb.h"

namespace mirval {
namespace {

// Connects, asks one question and waits for its answer, as a toolkit's start does.
bool served() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool answered = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    answered = reply != nullptr;
    std::free(reply);
  }
  xcb_disconnect(connection);
  return answered;
}

TEST(Xvfb, ServesEveryClientWhileOthersComeAndGo) {
  test::Xvfb x;
  ASSERT_TRUE(x.running()) << x.failure();
  // The connection library keeps the authority file's name in a buffer of its own, made on
  // first use without a lock: two threads making it at once lose one of the two. One
  // connection before the second thread starts makes it once.
  EXPECT_TRUE(served());
  std::atomic<bool> stop = false;
  std::thread looks([&] {
    while (!stop) served();
  });
  int refused = 0;
  for (int i = 0; i < 300; ++i) refused += served() ? 0 : 1;
  stop = true;
  looks.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace mirval
