/*
 * Exercises child processes from start to exit: quoting of Windows command lines, arguments and
 * working folder, streams, environment, signals, descriptors, polling, killing and collecting.
 * Most tests start a small shell script that reports what it sees through its exit code, a file in
 * a temporary folder or a pipe, and then compare that report with what was asked for. The helpers
 * read a child's state from /proc or drain its pipe, so the checks rest on the system's view as
 * well as on the process handle.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/signal_state.h"
#include "support/temp_dir.h"
#include "support/windows_command_line.h"

namespace mirval::platform {
namespace {

using test::split_windows_command_line;

// Each set aims at a quoting hazard: no arguments, plain ones, blanks, tabs and empty strings,
// embedded quotes, backslashes at the end or before a quote, and text outside ASCII.
const std::vector<std::vector<std::string>> kArgumentSets = {
    {},
    {"account=player", "password=secret", "-ini=l2new.ini"},
    {"password=with blank", "password=\ttab", ""},
    {"password=\"quoted\"", "a\"b", "\"", "\"\"", "x \" y"},
    {"password=trail\\", "password=trail two\\\\", "back\\\\slash", "\\\"", "c:\\dir with blank\\"},
    {"password=\\\\\"mixed \\ \\\" end\\", "пароль с пробелом", "\\"},
};

// Quoting is judged by its inverse: the built line is split again and must give back exactly the
// arguments that went in. The direct line starts with the program, so the expected list does too;
// the elevated parameters carry no program name, which is what the splitter's second argument
// tells it.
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
  // An argument is quoted here only if it is empty or holds a blank. The last one, q"\, stays
  // unquoted: its quote gets a backslash, but its final backslash stays single because no closing
  // quote follows it.
  EXPECT_EQ(windows_command_line("l2.exe", {"account=a", "password=b c", "", "x\\", "q\"\\"}),
            "\"l2.exe\" account=a \"password=b c\" \"\" x\\ q\\\"\\");
  EXPECT_EQ(elevated_parameters({"account=a", "p\\\\\"q", "end\\\\"}), "\"account=a\" \"p\\\\\\\\\\\"q\" \"end\\\\\\\\\"");
  EXPECT_EQ(elevated_parameters({}), "");
}

TEST(Process, RunsWithArgumentVectorInItsFolderAndReportsTheExit) {
  test::TempDir dir;
  // The argument "sh" after the script becomes $0, so "$@" holds only the last two. printf repeats
  // its format for each of them, and the bar after each shows where one argument ends, so a split
  // at the blank would be visible.
  auto process = spawn_process({"/bin/sh", {"-c", "pwd > out; printf '%s|' \"$@\" >> out; exit 3", "sh", "a b", "\"c\""},
                                dir.path()});
  ASSERT_TRUE(process) << io_error_text(process.error());
  EXPECT_GT(process->id(), 0u);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(test::read_file(dir / "out"), dir.path().string() + "\na b|\"c\"|");
  // False means no longer running; asking again after wait has collected the exit is not an error.
  auto running = process->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
}

// The child's signal state as it reads it from the system: its blocked and ignored signals,
// without the two that the C library reserves for its own threads (32 and 33), which it
// sets up itself in every program it starts.
std::string signal_state_lines(std::string_view status) {
  std::string lines;
  for (std::string_view name : {"SigBlk:", "SigIgn:"}) {
    const std::size_t at = status.find(name);
    if (at == std::string_view::npos) continue;
    const std::string hex(status.substr(at + name.size(), status.find('\n', at) - at - name.size()));
    // Signal n is bit n-1 of the mask, so 3 shifted by 31 covers bits 31 and 32, which are signals
    // 32 and 33.
    const unsigned long long bits = std::stoull(hex, nullptr, 16) & ~(3ULL << 31);
    lines += fmt::format("{} {:016x}\n", name, bits);
  }
  return lines;
}

// Whatever this process ignores, handles or blocks, a child starts with every signal at its
// default action and none blocked.
TEST(Process, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  // The optional lets the start happen inside the inner scope, while the unusual signal state is
  // in force, and keeps the result for the checks after it.
  std::optional<IoResult<StartedProcess>> run;
  {
    test::InheritableSignalState unusual;
    run.emplace(start_process({"/bin/cat", {"/proc/self/status"}, "/"}, ChildSetup(StreamMode::Null, StreamMode::Pipe)));
  }
  IoResult<StartedProcess>& started = *run;
  ASSERT_TRUE(started) << io_error_text(started.error());
  std::string status;
  char buffer[4096];
  // The pipe is drained before the wait, so the child can't get stuck writing to a full pipe while
  // this process waits for its exit.
  for (auto got = started->output.read(buffer); got && *got > 0; got = started->output.read(buffer)) {
    status.append(buffer, *got);
  }
  EXPECT_EQ(mirval::test::wait_within(started->process), 0);
  EXPECT_EQ(signal_state_lines(status), "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

TEST(Process, MissingProgramFailsToStart) {
  test::TempDir dir;
  auto process = spawn_process({dir / "missing", {}, dir.path()});
  ASSERT_FALSE(process);
  // A program that can't be executed is reported by the start itself, with the errno, and not as a
  // child that exits with some code.
  EXPECT_EQ(process.error().code, ENOENT);
}

TEST(Process, PassesNoDescriptorsButTheStandardStreams) {
  test::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  // The probe looks for the same descriptor number in the shell's own table, so it doesn't matter
  // that this process closes both ends right after the start.
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ] && exit 1; exit 0";
  auto process = spawn_process({"/bin/sh", {"-c", probe}, dir.path()});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(process);
  EXPECT_EQ(mirval::test::wait_within(*process), 0);
}

// Gives the state letter from the process's stat line, or 0 once the id is gone. The program name
// in parentheses may itself hold blanks or parentheses, so the search is for the last one: in "12
// (sh) S 1" it stands at index 6 and the letter at 8. A zombie still has a line, so it does not
// read as 0.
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
  // The script names the shell by $$ because readlink runs as a process of its own. Exit code 4
  // means a stream is not /dev/null, while a wrong environment ends the chain with another nonzero
  // code.
  SpawnOptions options{"/bin/sh",
                       {"-c", "[ -z \"${MIRVAL_PROCESS_TEST_GONE+set}\" ] && [ \"$MIRVAL_PROCESS_TEST_KEPT\" = 2 ] && "
                              "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 4; done"},
                       dir.path()};
  ChildSetup setup(StreamMode::Null, StreamMode::Null, StreamMode::Null);
  // A name paired with nullopt is removed from the child's environment; names not listed, such as
  // the kept one, are inherited unchanged.
  setup.environment = {{"MIRVAL_PROCESS_TEST_GONE", std::nullopt}};
  auto checked = start_process(options, setup);
  ASSERT_TRUE(checked);
  EXPECT_EQ(mirval::test::wait_within(checked->process), 0);

  auto sleeper = spawn_process({"/bin/sh", {"-c", "exec sleep 60"}, dir.path()});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(sleeper->try_wait(), true);
  ASSERT_TRUE(sleeper->terminate());
  EXPECT_EQ(mirval::test::wait_within(*sleeper), 128 + SIGKILL);  // terminated, not an exit code of its own
  EXPECT_TRUE(sleeper->terminate());                // an ended process is left alone
}

TEST(Process, DroppingLeavesItRunningAndItsExitIsCollected) {
  test::TempDir dir;
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 3; ++i) {
    // The shell gives way to the sleep, so the id killed below is the whole of what runs.
    auto process = spawn_process({"/bin/sh", {"-c", "exec sleep 60"}, dir.path()});
    ASSERT_TRUE(process);
    auto running = process->try_wait();
    ASSERT_TRUE(running);
    EXPECT_TRUE(*running);
    pids.push_back(process->id());
  }  // each handle is dropped while its process runs
  for (std::uint32_t pid : pids) {
    // Signal 0 delivers nothing and only asks whether the id exists.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the process must outlive its handle";
  }
  for (std::uint32_t pid : pids) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test never waits for these children itself, so the state reaches 0 only if their exits
    // are collected without a handle. Until then a killed child remains as a zombie with a nonzero
    // state.
    while (process_state(pid) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(process_state(pid), 0) << "left a zombie";
  }
}

TEST(Process, WatchesOnlyItsOwnChild) {
  // A child started elsewhere in the program is neither reaped nor reported.
  const pid_t other = ::fork();
  // _exit leaves at once, so the forked copy neither runs the rest of the test nor flushes output
  // buffers it shares in content with the parent.
  if (other == 0) ::_exit(7);
  test::TempDir dir;
  auto process = spawn_process({"/bin/sh", {"-c", "exit 0"}, dir.path()});
  ASSERT_TRUE(process);
  EXPECT_EQ(mirval::test::wait_within(*process), 0);
  int status = 0;
  // The exit code 7 can be fetched here only if nobody else has collected this child, which a wait
  // for any child at all would have done.
  ASSERT_TRUE(mirval::test::reap_within(other, status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Blocks until every holder of the write end has closed it. A read error also ends the loop, and
// then what came so far is returned.
std::string read_to_end(PipeEnd& end) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = end.read(buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

bool close_on_exec(const PipeEnd& end) { return (::fcntl(end.fd(), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PipedProcess, StreamsGoWhereAskedAndTheEnvironmentIsEdited) {
  ::setenv("MIRVAL_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("MIRVAL_PROCESS_TEST_GONE", "gone", 1);
  ::setenv("MIRVAL_PROCESS_TEST_SET", "old", 1);
  // The script's output covers each choice in one string: the line read from the input pipe, then
  // a kept, a removed, a replaced and an added variable. The form with -unset prints that word
  // only where the variable doesn't exist at all, and "to-error" must not appear since that stream
  // goes to /dev/null.
  SpawnOptions options{"/bin/sh", {}, {}};
  options.args = {"-c",
                  "read line; echo \"got $line\"; echo \"$MIRVAL_PROCESS_TEST_KEPT|${MIRVAL_PROCESS_TEST_GONE-unset}|"
                  "$MIRVAL_PROCESS_TEST_SET|$MIRVAL_PROCESS_TEST_NEW\"; echo to-error >&2; "
                  "[ \"$(readlink /proc/self/fd/2)\" = /dev/null ] && echo error-is-null"};
  ChildSetup setup(StreamMode::Pipe, StreamMode::Pipe, StreamMode::Null);
  setup.environment = {{"MIRVAL_PROCESS_TEST_GONE", std::nullopt},
                       {"MIRVAL_PROCESS_TEST_SET", "new"},
                       {"MIRVAL_PROCESS_TEST_NEW", "added"}};
  auto started = start_process(options, setup);
  ASSERT_TRUE(started) << io_error_text(started.error());
  EXPECT_TRUE(started->input.is_open());
  EXPECT_TRUE(started->output.is_open());
  // Only streams set to Pipe give this process an end to use.
  EXPECT_FALSE(started->error.is_open());
  EXPECT_TRUE(close_on_exec(started->input));
  EXPECT_TRUE(close_on_exec(started->output));
  ASSERT_TRUE(started->input.write_all("hello\n"));
  started->input.close();
  EXPECT_EQ(read_to_end(started->output), "got hello\nkept|unset|new|added\nerror-is-null\n");
  EXPECT_EQ(mirval::test::wait_within(started->process), 0);
}

TEST(PipedProcess, ALaterChildHoldsNoEndOfAnEarlierChildsPipes) {
  // The first child waits for the end of its input; a second child started meanwhile must
  // not keep that input open once this process closes its end.
  auto reader = start_process({"/bin/sh", {"-c", "cat > /dev/null; echo ended"}, {}},
                              ChildSetup(StreamMode::Pipe, StreamMode::Pipe));
  ASSERT_TRUE(reader);
  auto sleeper = spawn_process({"/bin/sh", {"-c", "exec sleep 60"}, {}});
  ASSERT_TRUE(sleeper);
  // cat sees the end of its input only when the last copy of the write end is closed. A copy held
  // by the sleeper would leave the next read waiting until the sleeper ended.
  reader->input.close();
  EXPECT_EQ(read_to_end(reader->output), "ended\n");
  EXPECT_EQ(mirval::test::wait_within(reader->process), 0);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  // Dropping the handle would leave the sleep running, so it is ended explicitly.
  sleeper->terminate_and_wait();
}

TEST(PipedProcess, TerminateEndsItAndTheQueryNeverBlocks) {
  auto started = start_process({"/bin/sh", {"-c", "exec sleep 60"}, {}}, ChildSetup(StreamMode::Inherit, StreamMode::Pipe));
  ASSERT_TRUE(started);
  auto running = started->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  ASSERT_TRUE(started->process.terminate());
  EXPECT_EQ(mirval::test::wait_within(started->process), 128 + SIGKILL);
  running = started->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // Ending what has ended is no failure, and the status stays.
  EXPECT_TRUE(started->process.terminate());
  EXPECT_EQ(started->process.terminate_and_wait(), 128 + SIGKILL);
  // The child's output ends with it.
  EXPECT_EQ(read_to_end(started->output), "");
  // A process that ended on its own is collected by the query, and wait gives its code.
  auto quick = spawn_process({"/bin/sh", {"-c", "exit 5"}, {}});
  ASSERT_TRUE(quick);
  const std::uint32_t pid = quick->id();
  for (;;) {
    auto still = quick->try_wait();
    ASSERT_TRUE(still);
    if (!*still) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked before wait is called, so it is try_wait that must have collected the child; wait then
  // has to answer from the status kept in the handle.
  EXPECT_EQ(process_state(pid), 0) << "left a zombie";
  EXPECT_EQ(quick->wait().value_or(-1), 5);
}

TEST(PipedProcess, WritingToAChildThatHasGoneIsAnError) {
  auto started = start_process({"/bin/sh", {"-c", "exit 0"}, {}}, ChildSetup(StreamMode::Pipe));
  ASSERT_TRUE(started);
  // Waiting first makes sure the child's read end is closed, so the write below can't slip into
  // the pipe's buffer and succeed.
  EXPECT_EQ(mirval::test::wait_within(started->process), 0);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored the write returns EPIPE; at the signal's default action it would end the
  // test program instead.
  auto written = started->input.write_all("COMMIT\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

}  // namespace
}  // namespace mirval::platform
