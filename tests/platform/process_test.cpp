#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/windows_command_line.h"

namespace mirval::platform {
namespace {

using test::split_windows_command_line;

const std::vector<std::vector<std::string>> kArgumentSets = {
    {},
    {"account=player", "password=secret", "-ini=l2new.ini"},
    {"password=with blank", "password=\ttab", ""},
    {"password=\"quoted\"", "a\"b", "\"", "\"\"", "x \" y"},
    {"password=trail\\", "password=trail two\\\\", "back\\\\slash", "\\\"", "c:\\dir with blank\\"},
    {"password=\\\\\"mixed \\ \\\" end\\", "пароль с пробелом", "\\"},
};

TEST(WindowsCommandLine, RoundTripsThroughTheSystemSplitter) {
  const std::filesystem::path exe = "C:\\Games\\MIRVAL client\\system\\l2.exe";
  for (const auto& args : kArgumentSets) {
    const std::string line = windows_command_line(exe, args);
    std::vector<std::string> expected{exe.string()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_windows_command_line(line, true), expected) << line;
    EXPECT_EQ(split_windows_command_line(elevated_parameters(args), false), args) << elevated_parameters(args);
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhereNeededOnTheDirectStartAndAlwaysWhenElevated) {
  EXPECT_EQ(windows_command_line("C:\\g\\l2.exe", {}), "\"C:\\g\\l2.exe\"");
  EXPECT_EQ(windows_command_line("l2.exe", {"account=a", "password=b c", "", "x\\", "q\"\\"}),
            "\"l2.exe\" account=a \"password=b c\" \"\" x\\ q\\\"\\");
  EXPECT_EQ(elevated_parameters({"account=a", "p\\\\\"q", "end\\\\"}), "\"account=a\" \"p\\\\\\\\\\\"q\" \"end\\\\\\\\\"");
  EXPECT_EQ(elevated_parameters({}), "");
}

TEST(Process, RunsWithArgumentVectorInItsFolderAndReportsTheExit) {
  test::TempDir dir;
  auto process = spawn_process({"/bin/sh", {"-c", "pwd > out; printf '%s|' \"$@\" >> out; exit 3", "sh", "a b", "\"c\""},
                                dir.path()});
  ASSERT_TRUE(process) << io_error_text(process.error());
  EXPECT_GT(process->id(), 0u);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(test::read_file(dir / "out"), dir.path().string() + "\na b|\"c\"|");
  auto running = process->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
}

TEST(Process, MissingProgramFailsToStart) {
  test::TempDir dir;
  auto process = spawn_process({dir / "missing", {}, dir.path()});
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code, ENOENT);
}

TEST(Process, PassesNoDescriptorsButTheStandardStreams) {
  test::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ] && exit 1; exit 0";
  auto process = spawn_process({"/bin/sh", {"-c", probe}, dir.path()});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait().value_or(-1), 0);
}

char process_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;  // gone: reaped
  return line[line.rfind(')') + 2];
}

TEST(Process, NullStreamsAnEditedEnvironmentAndAKill) {
  test::TempDir dir;
  ::setenv("MIRVAL_PROCESS_TEST_GONE", "1", 1);
  ::setenv("MIRVAL_PROCESS_TEST_KEPT", "2", 1);
  SpawnOptions options{"/bin/sh",
                       {"-c", "[ -z \"${MIRVAL_PROCESS_TEST_GONE+set}\" ] && [ \"$MIRVAL_PROCESS_TEST_KEPT\" = 2 ] && "
                              "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 4; done"},
                       dir.path()};
  options.null_streams = true;
  options.removed_environment = {"MIRVAL_PROCESS_TEST_GONE"};
  auto checked = spawn_process(options);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->wait(), 0);

  auto sleeper = spawn_process({"/bin/sh", {"-c", "sleep 60"}, dir.path()});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->try_wait(), true);
  ASSERT_TRUE(sleeper->kill());
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);  // terminated, not an exit code of its own
  EXPECT_TRUE(sleeper->kill());                // an ended process is left alone
}

TEST(Process, DroppingLeavesItRunningAndItsExitIsCollected) {
  test::TempDir dir;
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto process = spawn_process({"/bin/sh", {"-c", "sleep 60"}, dir.path()});
    ASSERT_TRUE(process);
    auto running = process->try_wait();
    ASSERT_TRUE(running);
    EXPECT_TRUE(*running);
    pids.push_back(process->id());
  }  // each handle is dropped while its process runs
  for (std::uint32_t pid : pids) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the process must outlive its handle";
  }
  for (std::uint32_t pid : pids) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_state(pid) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(process_state(pid), 0) << "left a zombie";
  }
}

TEST(Process, WatchesOnlyItsOwnChild) {
  // A child started elsewhere in the program is neither reaped nor reported.
  const pid_t other = ::fork();
  if (other == 0) ::_exit(7);
  test::TempDir dir;
  auto process = spawn_process({"/bin/sh", {"-c", "exit 0"}, dir.path()});
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait().value_or(-1), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace mirval::platform
