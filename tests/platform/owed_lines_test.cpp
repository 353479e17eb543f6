// The lines a process owes on standard error should its end be cut short: each is written
// exactly once, by whoever comes first, the process as it tells it or the cut, and a dropped
// line never. Each run is a child process whose standard error the test reads, since the cut
// holds the table for good and its caller ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/owed_lines.h"
#include "support/in_child.h"

namespace mirval::platform {
namespace {

using namespace std::chrono_literals;

using mirval::test::in_child;

TEST(OwedLines, TheCutWritesWhatIsStillOwedInItsOrderAndNothingTwice) {
  const auto [written, status] = in_child([] {
    const auto first = owed_lines::owe("first");
    const auto second = owed_lines::owe("second");
    const auto third = owed_lines::owe("third");
    owed_lines::tell(second);
    owed_lines::tell(second);  // told once only
    owed_lines::drop(third);
    owed_lines::tell(third);  // dropped: never told
    owed_lines::owe("fourth");
    (void)first;
    owed_lines::write_owed_and_hold(1s);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, "second\nfirst\nfourth\n");
}

// A thread tells the lines one after another while the cut comes at a moment chosen by the
// seed: every line is written exactly once, whichever of the two reached it.
TEST(OwedLines, ALineToldAsTheCutComesIsWrittenOnce) {
  constexpr int kLines = 200;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto [written, status] = in_child([seed] {
      std::vector<owed_lines::Ticket> tickets;
      for (int i = 0; i < kLines; ++i) tickets.push_back(owed_lines::owe("line " + std::to_string(i)));
      std::thread teller([&] {
        for (const auto ticket : tickets) owed_lines::tell(ticket);
      });
      teller.detach();
      std::this_thread::sleep_for(std::chrono::microseconds(std::mt19937(seed)() % 2000));
      owed_lines::write_owed_and_hold(2s);
      ::_exit(0);
    });
    EXPECT_EQ(status, 0);
    std::map<std::string, int> seen;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) ++seen[line];
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen["line " + std::to_string(i)], 1) << "line " << i;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  }
}

// A reader that takes nothing does not hold the cut past its limit.
TEST(OwedLines, AStandardErrorThatTakesNothingDoesNotHoldTheCut) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    // The pipe filled up first: nobody reads it.
    const std::string page(4096, 'x');
    ::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    while (::write(pipe_ends[1], page.data(), page.size()) > 0) {
    }
    ::fcntl(pipe_ends[1], F_SETFL, 0);
    owed_lines::owe("owed");
    owed_lines::write_owed_and_hold(200ms);
    ::_exit(7);
  }
  ::close(pipe_ends[1]);
  int status = 0;
  const auto started = std::chrono::steady_clock::now();
  pid_t got = 0;
  while ((got = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  if (got == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(pipe_ends[0]);
  ASSERT_NE(got, 0) << "the cut waited on a full standard error";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

}  // namespace
}  // namespace mirval::platform
