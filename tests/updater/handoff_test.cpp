/*
 * Checks the line protocol between updater and launcher from both sides. The line writer runs in
 * the test process against raw pipes, whose content is read back once the writing is over. The
 * COMMIT wait mostly runs in a child process, with the test as launcher: it takes the prepared
 * line, sends input or none, closes the input or leaves it open, then compares exit code and error
 * text.
 */
#include "updater/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/child_process.h"

namespace mirval::updater {
namespace {

// Owns both ends; -1 marks an end already closed, so the destructor can't close a descriptor
// number that has since been reused.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Closes the write end first, since read() returns 0 only when no writer is left; with it open
  // the loop would block forever. Nothing can be written to this pipe afterwards.
  std::string drain() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string out;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(HandoffLine, WritesJsonAndOneLineFeedUpToTheLimit) {
  Pipe pipe;
  ASSERT_TRUE(write_handoff_line(pipe.fds[1], Message{Message::Progress{7}}));
  ASSERT_TRUE(write_handoff_line(pipe.fds[1], Message{Message::UpToDate{}}));
  EXPECT_EQ(pipe.drain(), "{\"status\":\"progress\",\"percent\":7}\n{\"status\":\"up_to_date\"}\n");

  // {"status":"error","message":"…"} is 31 bytes around the text.
  Pipe fits;
  // 4095 - 31 = 4064 characters give 4095 bytes of JSON, and the line feed makes 4096, the largest
  // line accepted. One more "x" makes 4097, which is refused before a single byte goes out.
  const std::string largest(4095 - 31, 'x');
  ASSERT_TRUE(write_handoff_line(fits.fds[1], Message{Message::Error{largest}}));
  std::string line = fits.drain();
  EXPECT_EQ(line.size(), 4096u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(parse_message(line));

  Pipe too_long;
  auto refused = write_handoff_line(too_long.fds[1], Message{Message::Error{largest + "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Handoff message exceeds limit");
  EXPECT_EQ(too_long.drain(), "");
}

TEST(HandoffLine, ReportsAClosedOutputInsteadOfDying) {
  // With the default action, writing to a pipe without a reader would kill the test process;
  // ignored, the write fails with EPIPE, error 32 on Linux.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  auto result = write_handoff_line(pipe.fds[1], Message{Message::UpToDate{}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error 32"), std::string::npos) << result.error();
}

// The test plays the launcher for a child running the COMMIT wait.
struct CommitWait {
  test::ChildProcess child;
  explicit CommitWait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : child(MIRVAL_COMMIT_PROBE, {"0.2.0", std::to_string(timeout.count())}) {
    // Taking the prepared line here keeps each test from sending input before the child has
    // announced itself.
    EXPECT_EQ(child.read_output_line(), "{\"status\":\"prepared\",\"version\":\"0.2.0\"}\n");
  }
  std::pair<int, std::string> finish() {
    int code = child.wait();
    return {code, child.read_error()};
  }
};

// Committed, the updater goes on only once the launcher has ended (its end of input), however
// long that takes: a second of it shows a wait that would end by itself.
TEST(CommitWait, ProceedsOnCommitThenEndOfInput) {
  CommitWait wait;
  wait.child.write_input("COMMIT\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!wait.child.ended() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(wait.child.ended()) << "went on with the launcher still running: " << wait.child.read_error();
  wait.child.close_input();
  EXPECT_EQ(wait.finish(), std::make_pair(0, std::string("ok")));
}

TEST(CommitWait, RefusesAnythingButTheCommitLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Parent did not commit update"},
      {"COMMIT", "Parent did not commit update"},
      {"COMMIT\r\n", "Parent did not commit update"},
      {"commit\n", "Parent did not commit update"},
      {std::string(40, 'C'), "Parent did not commit update"},
      {"COMMIT\nX", "Unexpected bytes after COMMIT"},
  };
  for (const auto& [input, error] : cases) {
    CommitWait wait;
    wait.child.write_input(input);
    // End of input settles the cases that lack a line feed, which could otherwise run into the 60
    // s timeout.
    wait.child.close_input();
    EXPECT_EQ(wait.finish(), std::make_pair(1, error)) << input;
  }
}

TEST(CommitWait, GivesUpWhenNoCommitArrivesInTime) {
  // The input stays open and empty, so only the timeout can end this wait.
  CommitWait wait(std::chrono::milliseconds(300));
  EXPECT_EQ(wait.finish(), std::make_pair(1, std::string("parent commit timeout: timed out waiting on channel")));
}

TEST(CommitWait, ReportsAnUnwritablePreparedLineWithoutWaiting) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe input, output;
  ::close(output.fds[0]);
  output.fds[0] = -1;
  // The input's write end stays open and silent, so a wait that began despite the failed write
  // would end in the timeout error, not error 32.
  auto result = wait_for_parent_commit({input.fds[0], output.fds[1]}, "0.2.0", std::chrono::seconds(60));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("os error 32"), std::string::npos) << result.error().text();
}

TEST(CommitWait, DefaultLimitIsThirtySeconds) { EXPECT_EQ(kParentCommitTimeout, std::chrono::seconds(30)); }

}  // namespace
}  // namespace mirval::updater
