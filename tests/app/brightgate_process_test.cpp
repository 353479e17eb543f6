// The real brightgate as a process: its command line, its data folder and its single
// instance. Every process runs with LOCALAPPDATA in a temporary folder and is killed when
// it outlives its time limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <fmt/format.h>

#include "core/accounts/accounts_storage.h"
#include "core/accounts/accounts_store.h"
#include "core/net/service_hosts.h"
#include "platform/share_mode.h"
#include "platform/window_enumerator.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/https_server/https_test_server.h"
#include "support/immutable_folder.h"
#include "support/scoped_variables.h"
#include "support/signing/signing.h"
#include "support/stopped_holder.h"
#include "support/temp_dir.h"
#include "support/x_program.h"
#include "support/tiny_window_manager.h"
#include "support/x_cut_proxy.h"
#include "support/xvfb.h"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr auto kLimit = 60s;  // generous: a loaded machine with sanitizers is slow
const std::string kNonce32 = "0123456789abcdef0123456789ABCDEF";
const std::string kNonce64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A started program with its output in files; killed and reaped if still running at the end.
class Process {
 public:
  // Runs with this process's environment, which the tests set (each test is a process).
  explicit Process(const fs::path& program, const Args& args = {}) {
    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (streams_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (streams_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() {
    if (done_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    done_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit code (128 + signal for a signal), killing the process after the limit.
  int wait() {
    if (!wait_until([&] { return exited(); })) {
      ::kill(pid_, SIGKILL);
      wait_until([&] { return exited(); });
      ADD_FAILURE() << "process " << pid_ << " outlived its time limit";
    }
    return code_;
  }
  void signal(int number) { ::kill(pid_, number); }
  std::string out() const { return test::read_file(streams_ / "out"); }
  std::string err() const { return test::read_file(streams_ / "err"); }

 private:
  test::TempDir streams_;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

// Whether some process holds a lock on the file, asked without taking it.
bool lock_held(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Processes whose executable is `exe`.
std::vector<pid_t> processes_running(const fs::path& exe) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

class Brightgate : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", local.path().c_str(), 1); }
  fs::path data() const { return local / "MIRVAL-Korund-Prototype"; }
  fs::path lock_file() const { return data() / "instance.lock"; }

  // Starts a launcher and waits until it holds the instance lock.
  std::unique_ptr<Process> start_instance(const Args& args = {}) {
    auto process = std::make_unique<Process>(MIRVAL_BRIGHTGATE, args);
    EXPECT_TRUE(wait_until([&] { return lock_held(lock_file()) || process->exited(); }));
    EXPECT_FALSE(process->exited()) << process->err();
    return process;
  }

  // Ends a running launcher as the session would, and checks it went quietly.
  void quit(Process& process) {
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.err(), "");
    EXPECT_EQ(process.out(), "");
  }

  test::TempDir local;
};

TEST_F(Brightgate, CommandLineFailuresEndWithTheQuotedTextBeforeTouchingTheDataFolder) {
  const std::string path = "--handshake-file=/x/ready.json";
  struct Case {
    Args args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--ui-preview-compact"}, "Explicit --ui-preview required"},
      {{"--ui-preview-page=settings", "--ui-preview-tray-menu"}, "Explicit --ui-preview required"},
      {{"--ui-preview", "--ui-preview-page=Home"}, "Unknown UI preview page"},
      {{"--ui-preview", "--ui-preview-page=home", "--ui-preview-page=home"}, "Duplicate UI preview page"},
      {{"--ui-preview", "--ui-preview-dialog=menu"}, "Unknown UI preview dialog"},
      {{"--ui-preview", "--ui-preview-dialog=help", "--ui-preview-dialog=help"}, "Duplicate UI preview dialog"},
      {{"--ui-preview", "--ui-preview-update=done"}, "Unknown UI preview update"},
      {{"--ui-preview", "--ui-preview-update=paused", "--ui-preview-update=running"}, "Duplicate UI preview update"},
      {{"--handshake-nonce=" + kNonce32}, "Incomplete or invalid startup handshake"},
      {{path}, "Incomplete or invalid startup handshake"},
      {{path, "--handshake-nonce=" + kNonce32.substr(1)}, "Incomplete or invalid startup handshake"},
      {{path, "--handshake-nonce=" + kNonce32.substr(1) + "g"}, "Incomplete or invalid startup handshake"},
      {{path, path, "--handshake-nonce=" + kNonce32}, "Duplicate handshake path"},
      {{path, "--handshake-nonce=" + kNonce32, "--handshake-nonce=" + kNonce32}, "Duplicate handshake nonce"},
      // The preview options are read before the hand-shake.
      {{"--handshake-nonce=1", "--ui-preview-compact"}, "Explicit --ui-preview required"},
      {{"--legacy-migration-receive=abc"}, "Некорректный запрос переноса"},
      {{"--legacy-migration-receive=" + kNonce64, "--ui-preview"}, "Некорректный запрос переноса"},
      {{"--legacy-migration-receive=" + kNonce64.substr(0, 63) + "Ж"}, "Некорректный запрос переноса"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Process process(MIRVAL_BRIGHTGATE, c.args);
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ(process.err(), "Error: \"" + c.text + "\"\n");
    EXPECT_EQ(process.out(), "");
    EXPECT_TRUE(names_in(local.path()).empty());
  }
}

// A data folder the launcher cannot make or write in ends the start with words that name it,
// the system's detail after them, and touches nothing. Immutable folders refuse writing to
// root too, as the tests may run.
TEST_F(Brightgate, ADataFolderThatCannotBeMadeOrWrittenEndsTheStartWithWordsNamingIt) {
  const test::ImmutableLifted lifted_data(data());
  const test::ImmutableLifted lifted_local(local.path());
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;      // the folder or file the words name
    std::string words;   // before the name
    std::string detail;  // the system's, after it
  };
  test::write_file(local / "file", "");
  const fs::path in_file = local / "file" / "MIRVAL-Korund-Prototype";
  const std::string not_made = "Не удалось создать папку данных лаунчера ";
  const std::string not_written = "Нет доступа на запись в папку данных лаунчера ";
  const Case cases[] = {
      {"below a file", [&] { ::setenv("LOCALAPPDATA", (local / "file").c_str(), 1); }, in_file, not_made,
       "File exists (os error 17)"},
      {"in a folder that refuses writing", [&] { ASSERT_TRUE(test::set_immutable(local.path(), true)); }, data(),
       not_made, "Operation not permitted (os error 1)"},
      {"refusing writing",
       [&] {
         fs::create_directories(data());
         ASSERT_TRUE(test::set_immutable(data(), true));
       },
       data(), not_written, "Operation not permitted (os error 1)"},
      // The lock file from an earlier run still opens for writing: nothing else would.
      {"refusing writing, its lock file there",
       [&] {
         fs::create_directories(data());
         test::write_file(lock_file(), "");
         ASSERT_TRUE(test::set_immutable(data(), true));
       },
       data(), not_written, "Operation not permitted (os error 1)"},
      // A folder where the lock file belongs is no running instance: no "activate".
      {"a folder in the lock file's place", [&] { fs::create_directories(lock_file()); }, lock_file(),
       "Не удалось открыть файл блокировки лаунчера ", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)test::set_immutable(data(), false);
    (void)test::set_immutable(local.path(), false);
    fs::remove_all(data());
    ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
    c.make();
    const auto before = fs::exists(data()) ? names_in(data()) : std::vector<std::string>{};
    Process process(MIRVAL_BRIGHTGATE);
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ(process.err(), "Error: \"" + c.words + c.named.string() + ": " + c.detail + "\"\n");
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(fs::exists(data()) ? names_in(data()) : std::vector<std::string>{}, before);
  }
}

// Without LOCALAPPDATA, as on every Linux desktop, the data folder lies in XDG_DATA_HOME when
// that is absolute, else in ".local/share" of the home folder; the launcher runs and keeps
// its files there, and nowhere else.
TEST_F(Brightgate, WithoutLocalAppDataTheDataFolderLiesWhereTheDesktopKeepsData) {
  test::ScopedVariables variables;
  variables.unset("LOCALAPPDATA");
  variables.set("HOME", (local / "home").string());
  struct Case {
    std::optional<std::string> xdg_data_home;
    fs::path base;
  };
  for (const Case& c : {Case{(local / "xdg").string(), local / "xdg"}, Case{std::nullopt, local / "home/.local/share"},
                        Case{"xdg", local / "home/.local/share"}}) {
    SCOPED_TRACE(c.xdg_data_home.value_or("(unset)"));
    fs::remove_all(local / "xdg");
    fs::remove_all(local / "home");
    fs::create_directories(local / "home");
    if (c.xdg_data_home) {
      variables.set("XDG_DATA_HOME", *c.xdg_data_home);
    } else {
      variables.unset("XDG_DATA_HOME");
    }
    const fs::path folder = c.base / "MIRVAL-Korund-Prototype";
    Process process(MIRVAL_BRIGHTGATE);
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "migration.lock") || process.exited(); }));
    EXPECT_TRUE(lock_held(folder / "instance.lock")) << process.err();
    quit(process);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"instance.lock", "migration.lock"}));
    EXPECT_EQ(names_in(local.path()), c.base == local / "xdg" ? (std::vector<std::string>{"home", "xdg"})
                                                              : (std::vector<std::string>{"home"}));
    if (c.base == local / "xdg") {
      EXPECT_FALSE(fs::exists(local / "home/.local/share/MIRVAL-Korund-Prototype"));
    }
    EXPECT_FALSE(fs::exists("xdg")) << "a relative XDG_DATA_HOME counts for nothing";
  }
}

TEST_F(Brightgate, AFirstStartCreatesTheDataFolderAndEmptyLocksOnly) {
  auto first = start_instance();
  // The instance lock comes first; the migration's lock a moment later, and a signal before it
  // rightly ends the start without one.
  EXPECT_TRUE(wait_until([&] { return fs::exists(data() / "migration.lock") || first->exited(); }));
  quit(*first);
  EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"MIRVAL-Korund-Prototype"});
  // The start-up migration looks for a pending bundle under its own lock.
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"instance.lock", "migration.lock"}));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_EQ(fs::file_size(data() / "migration.lock"), 0u);
}

TEST_F(Brightgate, UnknownOptionsAndNamesWithoutTheirValueAreIgnored) {
  auto running = start_instance({"--bogus", "--handshake-file", "--handshake-nonce", "--ui-preview-page",
                                 "--legacy-migration-receive", "--electron-transition", "\xff\xfe", "--ui-preview-x"});
  quit(*running);
  auto preview = start_instance({"--ui-preview", "--ui-preview-page=home", "--ui-preview-compact"});
  quit(*preview);
}

// The updater waits for the acknowledgement; a launcher that cannot give it says so and ends
// with 1, so that the updater restores the previous launcher.
TEST_F(Brightgate, AnAcknowledgementThatCannotBeWrittenEndsWithOne) {
  test::TempDir elsewhere;
  struct Case {
    std::string file;
    std::string cause;
  };
  for (const Case& c : {Case{(elsewhere / "ready.json").string(), "Handshake directory is not beside this executable"},
                        Case{"/nowhere/ready.json", ""}}) {
    SCOPED_TRACE(c.file);
    Process process(MIRVAL_BRIGHTGATE, {"--handshake-file=" + c.file, "--handshake-nonce=" + kNonce32});
    EXPECT_EQ(process.wait(), 1);
    const std::string err = process.err();
    EXPECT_TRUE(err.starts_with("Startup acknowledgement failed: " + c.cause)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(c.file));
  }
}

// The launcher's own start moves a damaged settings file aside whole, under a ".bad-" name,
// and writes no defaults in its place.
TEST_F(Brightgate, ADamagedSettingsFileIsSetAsideAtStart) {
  test::write_file(data() / "settings.json", "{\"language\":");
  const auto set_aside = [&] {
    for (const std::string& name : names_in(data()))
      if (name.starts_with("settings.json.bad-")) return data() / name;
    return fs::path();
  };
  auto running = start_instance();
  EXPECT_TRUE(wait_until([&] { return !set_aside().empty(); }));
  quit(*running);
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(test::read_file(set_aside()), "{\"language\":");
}

TEST_F(Brightgate, AStaleActivateFileIsDeletedAtStart) {
  test::write_file(data() / "activate", "activate");
  auto first = start_instance();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data() / "activate"); }));
  quit(*first);
}

TEST_F(Brightgate, ASecondStartSignalsTheFirstSilentlyAndLeaves) {
  auto first = start_instance();
  for (int round = 0; round < 2; ++round) {
    Process second(MIRVAL_BRIGHTGATE);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.err(), "");
    EXPECT_EQ(second.out(), "");
    // The running launcher takes the signal at its next poll.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(data() / "activate"); }));
    EXPECT_FALSE(first->exited());
    EXPECT_TRUE(lock_held(lock_file()));
  }
  // A signal that cannot be written is given up silently.
  fs::remove(data() / "activate");
  fs::create_directory(data() / "activate");
  Process unheard(MIRVAL_BRIGHTGATE);
  EXPECT_EQ(unheard.wait(), 0);
  EXPECT_EQ(unheard.err(), "");
  EXPECT_TRUE(fs::is_directory(data() / "activate"));
  quit(*first);
}

TEST_F(Brightgate, OfSimultaneousStartsExactlyOneRuns) {
  constexpr int kStarts = 5;
  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < kStarts; ++i) starts.push_back(std::make_unique<Process>(MIRVAL_BRIGHTGATE));
  auto count_exited = [&] {
    return std::count_if(starts.begin(), starts.end(), [](auto& p) { return p->exited(); });
  };
  ASSERT_TRUE(wait_until([&] { return count_exited() == kStarts - 1; }));
  Process* winner = nullptr;
  for (auto& p : starts) {
    if (!p->exited()) {
      winner = p.get();
      continue;
    }
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->err(), "");
  }
  ASSERT_NE(winner, nullptr);
  EXPECT_TRUE(lock_held(lock_file()));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data() / "activate"); }));
  quit(*winner);
  EXPECT_EQ(count_exited(), kStarts);
}

TEST_F(Brightgate, AfterTheHolderIsKilledAStartRuns) {
  auto crashed = start_instance();
  crashed->signal(SIGKILL);
  EXPECT_EQ(crashed->wait(), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(lock_file()));  // left behind, unlocked
  auto next = start_instance();
  EXPECT_FALSE(fs::exists(data() / "activate"));
  quit(*next);
}

TEST_F(Brightgate, ARunningLauncherHoldsItsExecutable) {
  test::TempDir install;
  const fs::path exe = install / "brightgate";
  fs::copy_file(MIRVAL_BRIGHTGATE, exe);
  auto process = std::make_unique<Process>(exe);
  ASSERT_TRUE(wait_until([&] { return lock_held(lock_file()) || process->exited(); }));
  EXPECT_TRUE(lock_held(exe));
  // What the updater sees before it replaces the launcher.
  platform::OpenOptions write;
  write.write = true;
  auto refused = platform::open_shared(exe, write, platform::ShareMode::None);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::is_file_in_use_error(refused.error()));
  quit(*process);
  EXPECT_FALSE(lock_held(exe));
}

// The updater downloads and verifies a newer launcher, but a running one keeps it out.
TEST_F(Brightgate, TheUpdaterCannotReplaceARunningLauncher) {
  test::TempDir install;
  const fs::path exe = install / "brightgate";
  fs::copy_file(MIRVAL_BRIGHTGATE, exe);
  const std::string old_launcher = test::read_file(exe);
  auto process = std::make_unique<Process>(exe);
  ASSERT_TRUE(wait_until([&] { return lock_held(exe) || process->exited(); }));
  ASSERT_FALSE(process->exited()) << process->err();

  // The updater trusts the test authority through SSL_CERT_FILE, as the environment says.
  ::setenv("SSL_CERT_FILE", test::TestCertificates::ca_file().c_str(), 1);
  test::HttpsTestServer server;
  const auto& key = test::SigningKey::shared();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string package = std::string(100'000, 'n') + "a newer launcher";
  server.add_file("/launcher-updates/latest.yml",
                  test::latest_yml(test::make_signed_feed(key, package, "0.2.0", base + "/packages/brightgate-0.2.0.exe")));
  server.add_file("/packages/brightgate-0.2.0.exe", package);
  test::ChildProcess updater(MIRVAL_KEELHAUL,
                             {"--stdio-handoff", "--feed-url", base + "/launcher-updates/latest.yml", "--launcher-exe",
                              exe.string(), "--install-dir", install.path().string(), "--current-version", "0.1.5",
                              "--public-key-blob", key.public_key_blob_base64()},
                             {"MIRVAL_TEST_BUSY_LIMIT_MS=500"});
  // The test answers for the launcher that asked for the update; the running one is another.
  updater.write_input("COMMIT\n");
  updater.close_input();
  EXPECT_EQ(updater.wait(), 1);
  const std::string out = updater.read_remaining_output();
  EXPECT_NE(out.find(R"({"status":"error","message":"launcher is busy; close it before updating)"), std::string::npos)
      << out;
  EXPECT_EQ(test::read_file(exe), old_launcher);
  quit(*process);
}

TEST_F(Brightgate, TheUpdatersLaunchModeStartsALauncherThatSignalsTheRunningOne) {
  test::TempDir install;
  fs::copy_file(MIRVAL_BRIGHTGATE, install / "brightgate");
  fs::copy_file(MIRVAL_KEELHAUL, install / "keelhaul");
  auto running = start_instance();

  Process keelhaul(install / "keelhaul", {"--launch"});
  EXPECT_EQ(keelhaul.wait(), 0) << keelhaul.err();
  // The launcher it started, a copy of the same program, finds the instance lock held
  // and signals the running one, which takes the signal.
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(data() / "activate") && processes_running(install / "brightgate").empty();
  }));
  EXPECT_FALSE(running->exited());
  quit(*running);
}

// The preview of quitting during a self-update: the job's stand-in fails after 300 ms and
// the exit asked for at start follows, also with the layout self-check on, and also over
// the cancelled check's preview, whose job is then the one already running.
TEST_F(Brightgate, ThePreviewOfQuittingDuringASelfUpdateEndsByItself) {
  for (const Args& args : {Args{"--ui-preview", "--ui-preview-close-self-update"},
                           Args{"--ui-preview", "--ui-preview-close-self-update", "--ui-preview-check-layout"},
                           Args{"--ui-preview", "--ui-preview-cancel-client", "--ui-preview-close-self-update"}}) {
    Process preview(MIRVAL_BRIGHTGATE, args);
    EXPECT_EQ(preview.wait(), 0) << ::testing::PrintToString(args);
    EXPECT_EQ(preview.err(), "") << ::testing::PrintToString(args);
    EXPECT_FALSE(lock_held(lock_file()));
  }
}

// The command line is the launcher's: the toolkit's own options are unknown options here,
// ignored like any other, and neither change nor abort the window's start (the preview runs
// its window and ends by itself).
TEST_F(Brightgate, TheToolkitsOwnOptionsAreNotTheToolkits) {
  for (const Args& toolkit : {Args{"-platform", "nonexistent"}, Args{"-style=nonexistent", "-reverse"},
                              Args{"--platform", "nonexistent", "-qwindowgeometry", "bogus"}}) {
    Args args{"--ui-preview", "--ui-preview-close-self-update"};
    args.insert(args.end(), toolkit.begin(), toolkit.end());
    Process preview(MIRVAL_BRIGHTGATE, args);
    EXPECT_EQ(preview.wait(), 0) << toolkit.front();
    EXPECT_EQ(preview.err(), "") << toolkit.front();
  }
}

// The place in the X server's stacking order (0 is the top) of the first mapped window of
// a process, if it has one.
std::optional<std::size_t> stack_place(pid_t pid) {
  auto windows = platform::system_window_enumerator()->top_level_windows();
  if (!windows) return std::nullopt;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    const platform::WindowInfo& window = (*windows)[i];
    if (window.visible && window.process_id == static_cast<std::uint32_t>(pid)) return i;
  }
  return std::nullopt;
}

// A launcher started on a fresh X server, once its window has shown; the server serves the
// test's later launchers as long as it is kept.
struct ShownOnOwnX {
  std::unique_ptr<Process> launcher;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration took{};  // from the start to the window
  test::XProgramStart x;
};

ShownOnOwnX show_on_own_x() {
  ShownOnOwnX shown;
  shown.x = test::start_on_own_x({
      .start = [&] {
        shown.started = std::chrono::steady_clock::now();
        shown.launcher = std::make_unique<Process>(MIRVAL_BRIGHTGATE);
      },
      .shown = [&] { return stack_place(shown.launcher->pid()).has_value(); },
      .ended = [&] { return shown.launcher->exited(); },
      .error = [&] { return shown.launcher->err(); },
  });
  shown.took = std::chrono::steady_clock::now() - shown.started;
  return shown;
}

// A proxy on loopback that takes one connection, reads its CONNECT request and never
// answers: a request through it waits until its client gives up or is cancelled.
class SilentProxy {
 public:
  SilentProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "proxy listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[512];
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.find("\r\n\r\n") != std::string::npos) {
          const std::lock_guard lock(mutex_);
          request_ = request;
        }
      }
      ::close(client);
    });
  }
  ~SilentProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // The request head once it has come in whole, else empty.
  std::string request() const {
    const std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

// SIGTERM during a check job stops the job and then quits, as closing the window does;
// without a job it quits at once. The job is the check at start, held in the manifest's
// request by a proxy that never answers. libcurl is loaded by that check, not by the start:
// without a job the open window (its feed's request held by the proxy) has not mapped it.
TEST_F(Brightgate, SigtermDuringACheckJobStopsItAndQuits) {
  for (const bool job : {true, false}) {
    SCOPED_TRACE(job ? "during a job" : "idle");
    test::TempDir run;
    fs::create_directories(run / "client");
    fs::create_directories(data());
    const std::string client = job ? (run / "client").string() : "";
    test::write_file(data() / "settings.json",
                     R"({"version":1,"client":")" + client + R"(","client_acknowledged":true,"server":"2",)"
                     R"("online":true,"manifest":"","overlay":"","check_on_startup":true,"auto_download":true})");
    SilentProxy proxy;
    // The variables go with the pass, so later launchers of this process meet none of them.
    const std::unique_ptr<void, void (*)(void*)> unset_on_exit(&proxy, [](void*) {
      ::unsetenv("https_proxy");
      ::unsetenv("MIRVAL_TEST_OPERATION_LOG");
    });
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ::setenv("MIRVAL_TEST_OPERATION_LOG", (run / "operation.log").c_str(), 1);
    auto launcher = start_instance();
    const fs::path maps = fs::path("/proc") / std::to_string(launcher->pid()) / "maps";
    const auto curl_mapped = [&] { return test::read_file(maps).find("/libcurl.so") != std::string::npos; };
    ASSERT_TRUE(wait_until([&] { return !proxy.request().empty(); }));
    EXPECT_TRUE(proxy.request().starts_with("CONNECT ")) << proxy.request();
    if (job) {
      EXPECT_TRUE(wait_until(curl_mapped));
    } else {
      EXPECT_FALSE(curl_mapped());
    }
    quit(*launcher);
    const std::string log = fs::exists(run / "operation.log") ? test::read_file(run / "operation.log") : "";
    // The job's end was applied before the quit: its cancelled line is the log's last.
    EXPECT_EQ(log.find("Начинается проверка файлов клиента…") != std::string::npos, job) << log;
    EXPECT_EQ(log.ends_with("Проверка отменена\n"), job) << log;
  }
}

// The preview follows the service's feed as every start does (its first request goes out,
// here to a proxy that never answers), while the hourly self-update check stays off; SIGTERM
// still ends it at once.
TEST_F(Brightgate, ThePreviewSubscribesTheFeed) {
  SilentProxy proxy;
  const std::unique_ptr<void, void (*)(void*)> unset_on_exit(&proxy, [](void*) { ::unsetenv("https_proxy"); });
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
  auto preview = start_instance({"--ui-preview", "--ui-preview-page=game-updates"});
  ASSERT_TRUE(wait_until([&] { return !proxy.request().empty(); }));
  EXPECT_TRUE(proxy.request().starts_with("CONNECT " + std::string(net::service_web_host()) + ":443 "))
      << proxy.request();
  quit(*preview);
}

// A second start raises the running launcher's window above the game's, which opened
// after it, and leaves silently; the running one takes the "activate" signal.
TEST_F(Brightgate, ASecondStartRaisesTheRunningWindowAboveTheGame) {
  // Put back as they were once the test ends: later launchers of this process meet none of them.
  const test::UnsetVariables restored{"QT_QPA_PLATFORM", "LSAN_OPTIONS", "FAKE_GAME_SCRIPT"};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // On a real X server the toolkit asks D-Bus for a tray host; libdbus keeps one buffer to
  // the end of the process, which is not the launcher's leak.
  test::TempDir suppressions;
  test::write_file(suppressions / "lsan.supp", "leak:libdbus-1.so\n");
  ::setenv("LSAN_OPTIONS", ("print_suppressions=0:suppressions=" + (suppressions / "lsan.supp").string()).c_str(), 1);
  std::unique_ptr<Process> first;
  const test::XProgramStart x = test::start_on_own_x({
      .start = [&] { first = std::make_unique<Process>(MIRVAL_BRIGHTGATE); },
      .shown = [&] { return stack_place(first->pid()).has_value(); },
      .ended = [&] { return first->exited(); },
      .error = [&] { return first->err(); },
  });
  ASSERT_EQ(x.failure, "");

  ::setenv("FAKE_GAME_SCRIPT", "window;hold", 1);
  Process game(MIRVAL_FAKE_GAME);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto game_place = stack_place(game.pid());
        const auto launcher_place = stack_place(first->pid());
        return game_place && launcher_place && *game_place < *launcher_place;
      },
      test::kEventLimit));

  Process second(MIRVAL_BRIGHTGATE);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(), "");
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto game_place = stack_place(game.pid());
        const auto launcher_place = stack_place(first->pid());
        return game_place && launcher_place && *launcher_place < *game_place && !fs::exists(data() / "activate");
      },
      test::kEventLimit));
  quit(*first);
}

using test::ScopedVariables;

// Launchers on a real X server, where the toolkit asks the session bus for a tray host and
// an accessibility bus; libdbus keeps one buffer to the end of the process, which is not the
// launcher's leak.
class OnRealXServer {
 public:
  explicit OnRealXServer(ScopedVariables& variables) {
    variables.set("QT_QPA_PLATFORM", "xcb");
    test::write_file(suppressions_ / "lsan.supp", "leak:libdbus-1.so\n");
    variables.set("LSAN_OPTIONS", "print_suppressions=0:suppressions=" + (suppressions_ / "lsan.supp").string());
  }

 private:
  test::TempDir suppressions_;
};

// The place of a process's largest mapped top-level window on the X server, in the screen's
// pixels (left, top, right, bottom), if it has one.
std::optional<std::array<int, 4>> window_place(pid_t pid) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  std::optional<std::array<int, 4>> found;
  if (xcb_connection_has_error(x) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    xcb_intern_atom_reply_t* pid_atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 11, "_NET_WM_PID"), nullptr);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
    const xcb_window_t* children = tree != nullptr ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; pid_atom != nullptr && tree != nullptr && i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t window = children[i];
      xcb_get_property_reply_t* owner =
          xcb_get_property_reply(x, xcb_get_property(x, 0, window, pid_atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                        *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) == static_cast<std::uint32_t>(pid);
      std::free(owner);
      xcb_get_window_attributes_reply_t* attributes =
          ours ? xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr) : nullptr;
      const bool mapped = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      xcb_get_geometry_reply_t* geometry = mapped ? xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr) : nullptr;
      xcb_translate_coordinates_reply_t* at =
          geometry != nullptr ? xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, root, 0, 0), nullptr)
                              : nullptr;
      if (at != nullptr &&
          (!found || geometry->width * geometry->height > ((*found)[2] - (*found)[0]) * ((*found)[3] - (*found)[1]))) {
        found = std::array<int, 4>{at->dst_x, at->dst_y, at->dst_x + geometry->width, at->dst_y + geometry->height};
      }
      std::free(at);
      std::free(geometry);
    }
    std::free(tree);
    std::free(pid_atom);
  }
  xcb_disconnect(x);
  return found;
}

// Runs a program found on the search path to its end; true when it ended with 0.
bool run_tool(const Args& args) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The frameless window's header is all there is to move, minimise or close it: at a high scale
// on a small screen the window, larger than the screen at its own size, opens with its header's
// buttons on the screen, with a window manager and without, and a screen that shrinks under it
// (a monitor's mode changed with xrandr) brings the window back where they still are. The
// header is 64 px high, and its minimise and close buttons lie in the last 100 px of its
// right end.
TEST_F(Brightgate, TheHeadersButtonsStayOnTheScreenAtAnyScaleAndScreenSize) {
  struct Case {
    const char* scale;
    double factor;
    int width, height;              // the screen
    int smaller_width, smaller_height;  // after xrandr
    bool manager;
  };
  for (const Case& c : {Case{"2", 2.0, 1920, 1080, 1280, 720, false}, Case{"2", 2.0, 1920, 1080, 1280, 720, true},
                        Case{"1.5", 1.5, 1366, 768, 1024, 600, false}, Case{"1.5", 1.5, 1366, 768, 1024, 600, true}}) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " on " << c.width << "x" << c.height
                                      << (c.manager ? " with a window manager" : " without a window manager"));
    ScopedVariables variables;
    const OnRealXServer x_server(variables);
    variables.set("QT_SCALE_FACTOR", c.scale);
    test::XvfbOptions options;
    options.screen = std::to_string(c.width) + "x" + std::to_string(c.height) + "x24";
    test::Xvfb server(options);
    ASSERT_TRUE(server.running()) << server.failure();
    std::optional<test::TinyWindowManager> manager;
    if (c.manager) {
      ASSERT_TRUE(manager.emplace(server.display()).running());
    }

    // The buttons' strip of the header lies on a screen of this size.
    const auto buttons_on_screen = [&](const std::array<int, 4>& w, int width, int height) {
      const int header = static_cast<int>(64 * c.factor), buttons = static_cast<int>(100 * c.factor);
      return w[1] >= 0 && w[1] + header <= height && w[2] <= width && w[2] - buttons >= 0;
    };
    Process launcher(MIRVAL_BRIGHTGATE, {"--ui-preview"});
    std::optional<std::array<int, 4>> place;
    ASSERT_TRUE(wait_until([&] { return (place = window_place(launcher.pid())).has_value() || launcher.exited(); },
                           test::kEventLimit))
        << launcher.err();
    ASSERT_TRUE(place) << launcher.err();
    EXPECT_TRUE(buttons_on_screen(*place, c.width, c.height))
        << "the window at " << (*place)[0] << "," << (*place)[1] << " to " << (*place)[2] << "," << (*place)[3];
    // The window's size holds: larger than the screen, as 1050 x 700 at the scale is.
    EXPECT_EQ((*place)[2] - (*place)[0], static_cast<int>(1050 * c.factor));

    const std::string mode = std::to_string(c.smaller_width) + "x" + std::to_string(c.smaller_height);
    ASSERT_TRUE(run_tool({"xrandr", "--newmode", mode, "60", std::to_string(c.smaller_width),
                          std::to_string(c.smaller_width + 20), std::to_string(c.smaller_width + 30),
                          std::to_string(c.smaller_width + 40), std::to_string(c.smaller_height),
                          std::to_string(c.smaller_height + 10), std::to_string(c.smaller_height + 20),
                          std::to_string(c.smaller_height + 30)}));
    ASSERT_TRUE(run_tool({"xrandr", "--addmode", "screen", mode}));
    ASSERT_TRUE(run_tool({"xrandr", "--output", "screen", "--mode", mode, "--fb", mode}));
    EXPECT_TRUE(wait_until(
        [&] {
          place = window_place(launcher.pid());
          return place && buttons_on_screen(*place, c.smaller_width, c.smaller_height);
        },
        test::kEventLimit))
        << "the window at " << (place ? (*place)[0] : 0) << "," << (place ? (*place)[1] : 0);
    quit(launcher);
  }
}

// Past the wait for the bus, the toolkit's start and the window's first frames take about
// 1.5 s of the sanitizer build on a quiet machine and up to 14 s beside busy loops at a load
// of 20 to 28. That stays below what a bus that holds the toolkit takes: its call limit of
// 25 s, or for ever. A start held by one such call takes that limit on top of its own work,
// so the start's bound is the call limit itself.
constexpr auto kToolkitCallLimit = 25s;
constexpr auto kStartBound = kToolkitCallLimit;

// How long a requested end may take from the signal to the process reaped: the launcher's
// bound of 2.5 s and what a loaded machine may add to waking the watch and reaping the
// process; an end held by the toolkit's call takes its 25 s.
constexpr auto kEndLimit = 2500ms + test::kLoadAllowance;
static_assert(kEndLimit < kToolkitCallLimit);

// The launchers of a test that measures their end: the sanitizer's leak check at exit is no
// part of the launcher's end (it takes seconds on a loaded machine; every other test of the
// launcher's exit keeps it on, and a test that measures says which of its runs keeps it).
void measure_ends_without_leak_check(ScopedVariables& variables) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  variables.set("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0");
}

// A session bus that accepts and never answers holds no step of the start: the window shows
// (without a tray icon) once the wait for the bus has passed its limit, and SIGTERM ends the
// start within its bound at every moment of it, before the window and after. The first
// launcher, whose window is shown, ends with the leak check at exit and untimed.
TEST_F(Brightgate, AMuteSessionBusHoldsNeitherTheWindowNorAStop) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  test::TempDir bus_dir;
  const std::string bus_path = (bus_dir / "bus").string();
  const auto bus = test::BusPeer::unix_socket(test::BusPeer::Kind::Silent, bus_path);
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);
  constexpr auto kBusLimit = 1500ms;
  variables.set("MIRVAL_TEST_BUS_LIMIT_MS", std::to_string(kBusLimit.count()));

  // The window shows once the bus's limit has passed; the first start on the server says
  // how long that took.
  ShownOnOwnX shown = show_on_own_x();
  ASSERT_EQ(shown.x.failure, "");
  EXPECT_GE(bus->connections(), 1u);
  EXPECT_LT(shown.took, kBusLimit + kStartBound) << std::chrono::duration<double>(shown.took).count() << " s";
  quit(*shown.launcher);
  shown.launcher.reset();

  // SIGTERM at moments of the start after the instance lock is taken (the handlers are in
  // place long before), with the launcher's own limit for the bus: inside the wait for the
  // bus, and after it (the toolkit's start, the window's first frames).
  ::unsetenv("MIRVAL_TEST_BUS_LIMIT_MS");
  measure_ends_without_leak_check(variables);
  for (const auto moment : {0ms, 500ms, 2500ms, 4900ms, 5300ms, 6500ms}) {
    SCOPED_TRACE(moment.count());
    auto launcher = start_instance();
    std::this_thread::sleep_for(moment);
    const auto sent = std::chrono::steady_clock::now();
    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->wait(), 0) << launcher->err();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kEndLimit) << std::chrono::duration<double>(took).count() << " s";
  }
}

// Session buses that never let a client through, or let it through to no answer, and
// addresses the start cannot ask: each holds no step of the start either. The window shows
// within the wait for the bus (here shortened) and a little more, and SIGTERM ends the process
// within its bound at every moment: inside that wait, in the toolkit's start, with the window
// shown. Every end here is timed, so none runs the leak check at exit (the mute bus's first
// launcher does).
enum class HangingBus { FullQueue, SilentTcp, NamedTcpHost, ProgramBus, NoHello, AccessibilityNoHello };

class BrightgateOverAHangingBus : public Brightgate, public ::testing::WithParamInterface<HangingBus> {};

TEST_P(BrightgateOverAHangingBus, ShowsTheWindowAndStopsAtOnce) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  test::TempDir bus_dir;
  const std::string bus_path = (bus_dir / "bus").string();
  std::unique_ptr<test::BusPeer> bus;
  std::string address;
  switch (GetParam()) {
    case HangingBus::FullQueue:  // a stopped bus after thousands of connects
      bus = test::BusPeer::unix_socket(test::BusPeer::Kind::Full, bus_path);
      address = "unix:path=" + bus_path;
      break;
    case HangingBus::SilentTcp:
      bus = test::BusPeer::loopback_tcp(test::BusPeer::Kind::Silent);
      address = "tcp:host=127.0.0.1,port=" + std::to_string(bus->port());
      break;
    case HangingBus::NamedTcpHost:
      bus = test::BusPeer::loopback_tcp(test::BusPeer::Kind::Silent);
      address = "tcp:host=localhost,port=" + std::to_string(bus->port()) + ",family=ipv4";
      break;
    case HangingBus::ProgramBus:  // a program that says nothing on its input and output
      address = "unixexec:path=/bin/sleep,argv1=60";
      break;
    case HangingBus::NoHello:
      bus = test::BusPeer::unix_socket(test::BusPeer::Kind::NoHello, bus_path);
      address = "unix:path=" + bus_path;
      break;
    case HangingBus::AccessibilityNoHello:  // the accessibility bridge connects there directly
      bus = test::BusPeer::unix_socket(test::BusPeer::Kind::NoHello, bus_path);
      variables.set("AT_SPI_BUS_ADDRESS", "unix:path=" + bus_path);
      address = "unix:path=" + (bus_dir / "missing").string();
      break;
  }
  variables.set("DBUS_SESSION_BUS_ADDRESS", address);
  constexpr auto kBusLimit = 1500ms;
  variables.set("MIRVAL_TEST_BUS_LIMIT_MS", std::to_string(kBusLimit.count()));
  measure_ends_without_leak_check(variables);

  ShownOnOwnX shown = show_on_own_x();
  ASSERT_EQ(shown.x.failure, "");
  EXPECT_LT(shown.took, kBusLimit + kStartBound) << std::chrono::duration<double>(shown.took).count() << " s";
  // With the window shown, and with a start that is still under way.
  std::chrono::steady_clock::time_point started = shown.started;
  for (const auto moment : {8000ms, 500ms, 3000ms}) {
    SCOPED_TRACE(moment.count());
    std::unique_ptr<Process> launcher;
    if (shown.launcher) {
      launcher = std::move(shown.launcher);
    } else {
      started = std::chrono::steady_clock::now();
      launcher = start_instance();
    }
    std::this_thread::sleep_until(started + moment);
    const auto sent = std::chrono::steady_clock::now();
    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->wait(), 0) << launcher->err();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kEndLimit) << std::chrono::duration<double>(took).count() << " s";
  }
}

std::string hanging_bus_name(const ::testing::TestParamInfo<HangingBus>& info) {
  constexpr std::array<const char*, 6> kNames{"FullQueue",  "SilentTcp", "NamedTcpHost",
                                              "ProgramBus", "NoHello",   "AccessibilityNoHello"};
  return kNames.at(static_cast<std::size_t>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Buses, BrightgateOverAHangingBus,
                         ::testing::Values(HangingBus::FullQueue, HangingBus::SilentTcp, HangingBus::NamedTcpHost,
                                           HangingBus::ProgramBus, HangingBus::NoHello,
                                           HangingBus::AccessibilityNoHello),
                         hanging_bus_name);

// SIGTERM to a running launcher, which ends as a close ends it, within `kEndLimit`.
void expect_end_within_limit(Process& launcher) {
  const auto sent = std::chrono::steady_clock::now();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 0);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, kEndLimit) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(launcher.err(), "");
  ::testing::Test::RecordProperty("end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A session bus that answers the Hello and then none of the toolkit's calls (where the
// toolkit's calls would each wait for its call limit of 25 s, three of them before the
// window): the start's probe asks those calls one after another, within the launcher's own
// limit of 5 s, and names the
// bus unusable. The toolkit never connects, the window shows past the probe's limit (about
// 5.5 s on a quiet machine; the bound here allows a loaded machine's slow start, and stays
// below a single wait of the toolkit's), and SIGTERM ends the launcher within its bound.
TEST_F(Brightgate, ABusThatAnswersOnlyTheHelloHoldsNeitherTheWindowNorAStop) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  measure_ends_without_leak_check(variables);
  test::TempDir bus_dir;
  const std::string bus_path = (bus_dir / "bus").string();
  const auto bus = test::BusPeer::unix_socket(test::BusPeer::Kind::HelloOnly, bus_path);
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);

  ShownOnOwnX shown = show_on_own_x();
  ASSERT_EQ(shown.x.failure, "");
  constexpr auto kProbeLimit = 5s;
  EXPECT_LT(shown.took, kProbeLimit + kStartBound) << std::chrono::duration<double>(shown.took).count() << " s";
  EXPECT_GE(shown.took, kProbeLimit);
  RecordProperty("window_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(shown.took).count()));
  // The probe's conversation alone, which waited for the first of the toolkit's calls: the
  // toolkit was told of no bus.
  EXPECT_EQ(bus->connections(), 1u);
  EXPECT_EQ(bus->calls(), (std::vector<std::string>{"Introspect"}));
  expect_end_within_limit(*shown.launcher);
}

// A bus that answers the start's probe and then holds the toolkit itself: it never answers
// the accessibility bridge's first call, made inside the window's show(), so the interface
// thread waits there for the toolkit's call limit. SIGTERM then ends the launcher within its
// bound all the same, off that thread, with the exit code of a close.
TEST_F(Brightgate, SigtermEndsTheLauncherWhileTheToolkitHoldsItsThread) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  measure_ends_without_leak_check(variables);
  test::TempDir bus_dir;
  const std::string bus_path = (bus_dir / "bus").string();
  const auto bus = test::BusPeer::unix_socket(test::BusPeer::Kind::HoldsTheBridge, bus_path);
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);
  const auto bridge_calls = [&bus] {
    const std::vector<std::string> calls = bus->calls();
    return std::count(calls.begin(), calls.end(), "NameHasOwner");
  };
  std::unique_ptr<Process> launcher;
  const test::XProgramStart x = test::start_on_own_x({
      .start = [&] { launcher = std::make_unique<Process>(MIRVAL_BRIGHTGATE); },
      // The probe asked once; the second is the bridge's own, which the bus holds.
      .shown = [&] { return bridge_calls() >= 2; },
      .ended = [&] { return launcher->exited(); },
      .error = [&] { return launcher->err(); },
  });
  ASSERT_EQ(x.failure, "");
  EXPECT_GE(bus->connections(), 2u);
  expect_end_within_limit(*launcher);
}

// An X server that stops answering (stopped here) holds the interface thread in the toolkit's
// next call to it, so no orderly end can come: SIGTERM and SIGINT still end the launcher
// within the 2.5 s it promises, counted from the signal until the process is collected.
// Without a margin for the exit, the end comes 15 to 30 ms after the bound on a quiet machine,
// so every run would miss it; a run is repeated (up to three times) only so that a busy
// spell of the machine is not taken for the launcher's fault.
TEST_F(Brightgate, AStoppedXServerHoldsNoEndPastItsBound) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  measure_ends_without_leak_check(variables);
  constexpr auto kPromisedEnd = 2500ms;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    std::vector<std::chrono::steady_clock::duration> ends;
    while (ends.size() < 3 && (ends.empty() || ends.back() >= kPromisedEnd)) {
      ShownOnOwnX shown = show_on_own_x();
      ASSERT_EQ(shown.x.failure, "");
      const pid_t server = shown.x.server->pid();
      ASSERT_EQ(::kill(server, SIGSTOP), 0);
      const auto sent = std::chrono::steady_clock::now();
      shown.launcher->signal(signal);
      EXPECT_EQ(shown.launcher->wait(), 0) << shown.launcher->err();
      ends.push_back(std::chrono::steady_clock::now() - sent);
      ::kill(server, SIGCONT);
    }
    std::string times;
    for (const auto end : ends) times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(end).count()) + " ms ";
    EXPECT_LT(ends.back(), kPromisedEnd) << times;
    RecordProperty(signal == SIGTERM ? "end_ms_sigterm" : "end_ms_sigint",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ends.back()).count()));
  }
}

// Whether the file holds `needle`, read in pieces (a core can be large).
bool file_contains(const fs::path& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::vector<char> piece(1 << 20);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
    window.erase(0, window.size() > needle.size() ? window.size() - needle.size() : 0);
  }
  return false;
}

// A launcher that holds the account store and crashes writes none of its passwords into a
// core: once secrets are in clear in memory, the process is not dumpable.
TEST_F(Brightgate, ACrashWithTheStoreLoadedWritesNoPasswordIntoACore) {
  test::TempDir keys;
  test::TempDir cores;
  ::setenv("XDG_CONFIG_HOME", keys.path().c_str(), 1);
  const std::string marker = "core-marker-password-7f3a-Пароль";
  accounts::AccountsStore store = accounts::new_accounts_store();
  store.accounts.push_back({"a-1", "hero", "2", "", "main", marker, false});
  ASSERT_TRUE(accounts::save_accounts_store(data() / "accounts", store));

  // Cores enabled, written into the launcher's working folder ("core" is the pattern here;
  // a pattern that hands cores to a program leaves the folder empty, and the test then
  // proves less); the sanitizer's own refusal of cores is lifted for the child.
  rlimit core_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_limit), 0);
  core_limit.rlim_cur = core_limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core_limit), 0);
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":disable_coredump=0").c_str(), 1);
  const fs::path here = fs::current_path();
  fs::current_path(cores.path());
  auto launcher = start_instance();
  fs::current_path(here);

  // The pump that takes a second start's signal runs once the store is loaded.
  Process second(MIRVAL_BRIGHTGATE);
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(data() / "activate"); }));
  launcher->signal(SIGABRT);
  EXPECT_EQ(launcher->wait(), 128 + SIGABRT);
  for (const auto& entry : fs::directory_iterator(cores.path())) {
    EXPECT_FALSE(file_contains(entry.path(), marker)) << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(cores.path()));
}

// A bus that answers everything, but each answer only after 2 s: the toolkit would wait for
// its calls there one after another, the window held for over 12 s by the session bus and 8 s
// by the accessibility bus. The start's probe asks the same way, gives the bus up once its
// first answer shows the rest cannot fit the probe's limit, and names it unusable: the window
// shows without it (about 3.5 s after the start on a quiet machine; the bound allows a loaded
// machine's slow start) and the slow bus saw the probe alone, which never came to its Hello.
TEST_F(Brightgate, ASlowBusHoldsTheWindowNoLongerThanItsFirstAnswer) {
  for (const bool accessibility : {false, true}) {
    SCOPED_TRACE(accessibility ? "accessibility bus" : "session bus");
    ScopedVariables variables;
    const OnRealXServer x_server(variables);
    test::TempDir bus_dir;
    const auto slow = test::BusPeer::unix_socket(test::BusPeer::Kind::Slow, (bus_dir / "slow").string());
    std::unique_ptr<test::BusPeer> session;
    if (accessibility) {
      session = test::BusPeer::unix_socket(test::BusPeer::Kind::Answers, (bus_dir / "session").string());
      variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "session").string());
      variables.set("AT_SPI_BUS_ADDRESS", "unix:path=" + (bus_dir / "slow").string());
    } else {
      variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "slow").string());
    }

    ShownOnOwnX shown = show_on_own_x();
    ASSERT_EQ(shown.x.failure, "");
    EXPECT_LT(shown.took, test::BusPeer::kSlowAnswer + kStartBound) << std::chrono::duration<double>(shown.took).count() << " s";
    RecordProperty(accessibility ? "window_ms_accessibility" : "window_ms_session",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(shown.took).count()));
    EXPECT_EQ(slow->connections(), static_cast<std::size_t>(shown.x.attempts));
    EXPECT_FALSE(slow->hello_called());
    shown.launcher->signal(SIGTERM);
    EXPECT_EQ(shown.launcher->wait(), 0) << shown.launcher->err();
  }
}

// An X display that takes the connection and never answers: the start gives it up at the
// launcher's limit of 5 s with words on standard error and the exit code of a failed start,
// and frees the instance lock. A second start meanwhile waits for the first to take its
// signal and, when the first gives up instead, says so rather than leaving silently. A
// later start then runs (here on a platform that needs no display).
TEST_F(Brightgate, ASilentDisplayEndsTheStartWithWordsAndFreesTheLock) {
  ScopedVariables variables;
  variables.set("QT_QPA_PLATFORM", "xcb");
  const int number = test::unused_display_number(700 + ::getpid() % 200);
  const auto display = test::BusPeer::unix_socket(test::BusPeer::Kind::Silent, "/tmp/.X11-unix/X" + std::to_string(number), true);
  variables.set("DISPLAY", ":" + std::to_string(number));

  const auto started = std::chrono::steady_clock::now();
  auto first = start_instance();
  // The second start comes while the first waits on the display, however slowly either
  // runs: the first is held still from its question to the display until the second has
  // left its signal (its wait on the display goes on meanwhile).
  ASSERT_TRUE(wait_until([&] { return display->connections() >= 1 || first->exited(); }));
  ASSERT_FALSE(first->exited()) << first->err();
  first->signal(SIGSTOP);
  Process second(MIRVAL_BRIGHTGATE);
  const bool signalled = wait_until([&] { return fs::exists(data() / "activate") || second.exited(); });
  first->signal(SIGCONT);
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(signalled);
  EXPECT_EQ(first->wait(), 1);
  const auto ended = std::chrono::steady_clock::now();
  // The first gives up at its limit, or at once when it was held past it.
  constexpr auto kDisplayLimit = 5s;
  EXPECT_GE(ended - started, kDisplayLimit);
  const auto took = ended - std::max(started + kDisplayLimit, released);
  EXPECT_LT(took, kStartBound) << std::chrono::duration<double>(took).count() << " s past the limit or the release";
  EXPECT_EQ(first->err(), "Error: \"Дисплей :" + std::to_string(number) + " не отвечает: окно лаунчера открыть нельзя\"\n");
  EXPECT_GE(display->connections(), 1u);
  EXPECT_FALSE(lock_held(lock_file()));

  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), "Error: \"Запущенный лаунчер закрылся, не открыв окно; запустите его ещё раз\"\n");
  EXPECT_EQ(second.out(), "");

  variables.set("QT_QPA_PLATFORM", "offscreen");
  auto later = start_instance();
  quit(*later);
}

// An X display that nobody listens on refuses the connection, and no display named at all
// leaves the toolkit nothing to connect to: either way the start ends at once with words
// (not the toolkit's abort in English) and the exit code of a failed start, and frees the
// instance lock, so that a later start runs (here on a platform that needs no display).
TEST_F(Brightgate, ARefusedOrMissingDisplayEndsTheStartWithWordsAndFreesTheLock) {
  const int number = test::unused_display_number(700 + ::getpid() % 200);
  struct Case {
    std::string platform;
    std::string display;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"xcb", ":" + std::to_string(number), "Дисплей :" + std::to_string(number) + " недоступен: окно лаунчера открыть нельзя"},
      {"", "", "Дисплей не задан: окно лаунчера открыть нельзя"},
      {"xcb", "", "Дисплей не задан: окно лаунчера открыть нельзя"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("QT_QPA_PLATFORM=" + c.platform + " DISPLAY=" + c.display);
    ScopedVariables variables;
    variables.set("QT_QPA_PLATFORM", c.platform);
    variables.set("DISPLAY", c.display);
    variables.set("WAYLAND_DISPLAY", "");

    const auto started = std::chrono::steady_clock::now();
    Process first(MIRVAL_BRIGHTGATE);
    EXPECT_EQ(first.wait(), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kStartBound) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(first.err(), "Error: \"" + c.words + "\"\n");
    EXPECT_EQ(first.out(), "");
    EXPECT_FALSE(lock_held(lock_file()));

    variables.set("QT_QPA_PLATFORM", "offscreen");
    auto later = start_instance();
    quit(*later);
  }
}

// Cores off for the launchers a test starts: a start that aborted would leave none behind
// (the test sees the signal in its status all the same).
class NoCores {
 public:
  NoCores() {
    ::getrlimit(RLIMIT_CORE, &before_);
    rlimit none = before_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCores() { ::setrlimit(RLIMIT_CORE, &before_); }
  NoCores(const NoCores&) = delete;
  NoCores& operator=(const NoCores&) = delete;

 private:
  rlimit before_{};
};

// Two starts in a row on a display the launcher cannot use: each ends by exiting with the
// code of a failed start (not by a signal, with the toolkit's abort and a core) and `words`
// on standard error, and frees the instance lock, so that the second meets no running
// launcher but the same display.
void expect_start_refused(const fs::path& lock, const std::string& words) {
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    Process launcher(MIRVAL_BRIGHTGATE);
    EXPECT_EQ(launcher.wait(), 1);
    EXPECT_EQ(launcher.err(), "Error: \"" + words + "\"\n");
    EXPECT_EQ(launcher.out(), "");
    EXPECT_FALSE(lock_held(lock));
  }
}

// Adds a cookie for `display` to the authority file `file`, as the session's own tool does.
void add_cookie(const fs::path& file, const std::string& display, const std::string& cookie) {
  const std::string command = "xauth -q -f '" + file.string() + "' add '" + display + "' MIT-MAGIC-COOKIE-1 " + cookie + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The X server wants a cookie the launcher does not have (none at all, or another one): it
// refuses the launcher's connection, and the start ends with words that say so. With the
// server's cookie in the authority file (named by XAUTHORITY, or the home folder's
// ".Xauthority") the launcher runs there.
TEST_F(Brightgate, ADisplayThatRefusesTheLaunchersCookieEndsTheStartWithWords) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  variables.unset("DISPLAY");
  const NoCores no_cores;
  test::TempDir auth;
  const std::string cookie = "00112233445566778899aabbccddeeff";
  // The server takes every cookie of its file, whatever display an entry names.
  add_cookie(auth / "server", ":0", cookie);
  const test::Xvfb server({.auth_file = (auth / "server").string()});
  ASSERT_TRUE(server.running()) << server.failure();
  add_cookie(auth / "other", server.display(), "ffeeddccbbaa99887766554433221100");
  fs::create_directory(auth / "home");
  add_cookie(auth / "home" / ".Xauthority", server.display(), cookie);

  const std::string words = "Дисплей " + server.display() + " отказал лаунчеру в доступе: окно лаунчера открыть нельзя";
  for (const fs::path& file : {auth / "other", auth / "none"}) {
    SCOPED_TRACE("XAUTHORITY=" + file.string());
    variables.set("XAUTHORITY", file.string());
    expect_start_refused(lock_file(), words);
  }

  variables.set("HOME", (auth / "home").string());
  for (const std::optional<fs::path>& file : {std::optional<fs::path>(auth / "home" / ".Xauthority"), std::optional<fs::path>()}) {
    SCOPED_TRACE(file ? "XAUTHORITY=" + file->string() : "XAUTHORITY unset");
    if (file) {
      variables.set("XAUTHORITY", file->string());
    } else {
      variables.unset("XAUTHORITY");
    }
    Process launcher(MIRVAL_BRIGHTGATE);
    EXPECT_TRUE(wait_until([&] { return stack_place(launcher.pid()).has_value() || launcher.exited(); }, test::kEventLimit));
    EXPECT_FALSE(launcher.exited()) << launcher.err();
    launcher.signal(SIGTERM);
    EXPECT_EQ(launcher.wait(), 0) << launcher.err();
  }
}

std::size_t sockets_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    count += fs::read_symlink(entry.path(), error).string().starts_with("socket:") ? 1 : 0;
  }
  return count;
}

// An X server started for one program resets when its last client leaves, and drops a
// client it took but had not yet served at that moment. The launcher's check of the display
// must not make it so: here the server's last other client leaves just as the toolkit's
// connection waits to be served, and the launcher runs. The moment is made so: the launcher
// shows it has passed its check by asking the session bus next, which holds it (for longer
// than the test can take) until the client has grabbed the server and the bus hangs up;
// the grab keeps the toolkit's connection unserved once the server has taken it.
TEST_F(Brightgate, AServerResettingAsItsLastClientLeavesServesTheLauncher) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  variables.unset("DISPLAY");
  const NoCores no_cores;
  test::Xvfb server({.auth_file = "", .resets = true});
  ASSERT_TRUE(server.running()) << server.failure();
  test::TempDir bus_dir;
  auto bus = test::BusPeer::unix_socket(test::BusPeer::Kind::Silent, (bus_dir / "bus").string());
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "bus").string());
  variables.set("MIRVAL_TEST_BUS_LIMIT_MS", std::to_string(std::chrono::milliseconds(kLimit).count()));
  // The test's client connects while the one that found the server ready is still there,
  // and then is the server's last.
  xcb_connection_t* last = xcb_connect(server.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(last), 0);
  server.let_first_client_go();

  Process launcher(MIRVAL_BRIGHTGATE);
  ASSERT_TRUE(wait_until([&] { return bus->connections() >= 1 || launcher.exited(); }));
  ASSERT_FALSE(launcher.exited()) << launcher.err();
  xcb_grab_server(last);
  std::free(xcb_get_input_focus_reply(last, xcb_get_input_focus(last), nullptr));  // the grab is in force
  const std::size_t before = sockets_of(server.pid());
  bus.reset();
  EXPECT_TRUE(wait_until([&] { return sockets_of(server.pid()) > before || launcher.exited(); }));
  xcb_disconnect(last);

  EXPECT_TRUE(wait_until([&] { return stack_place(launcher.pid()).has_value() || launcher.exited(); }, test::kEventLimit));
  EXPECT_FALSE(launcher.exited()) << launcher.err();
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 0) << launcher.err();
}

// A Wayland display that is gone (its socket no longer there) and no X display: the toolkit
// finds no display it can open, whichever platform it picks, and the start ends with words.
TEST_F(Brightgate, AWaylandDisplayThatIsGoneEndsTheStartWithWords) {
  const NoCores no_cores;
  test::TempDir runtime;
  struct Case {
    std::optional<std::string> platform;
    std::optional<std::string> session;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {std::nullopt, "wayland"},
      {"wayland", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("QT_QPA_PLATFORM=" + c.platform.value_or("(unset)") + " XDG_SESSION_TYPE=" + c.session.value_or("(unset)"));
    ScopedVariables variables;
    variables.unset("DISPLAY");
    variables.set("WAYLAND_DISPLAY", "wayland-gone");
    variables.set("XDG_RUNTIME_DIR", runtime.path().string());
    for (const auto& [name, value] : {std::pair{"QT_QPA_PLATFORM", c.platform}, std::pair{"XDG_SESSION_TYPE", c.session}}) {
      if (value) {
        variables.set(name, *value);
      } else {
        variables.unset(name);
      }
    }
    expect_start_refused(lock_file(), "Дисплей wayland-gone недоступен: окно лаунчера открыть нельзя");
  }
}

// An X server that dies under the launcher at any moment of its start, or under its window,
// ends it in words with the exit code of a failed start: never by a signal (the toolkit's crash
// on a server that vanished while it opened the display, or its abort), never in Xlib's or the
// toolkit's English, and the instance lock freed. The server is killed at 20 moments spread
// evenly over the first 300 ms of the start (the display's check, the buses' probes, the
// toolkit opening the display, the window's first frames), and once with the window shown.
TEST_F(Brightgate, AnXServerThatDiesAtAnyMomentEndsTheLauncherWithWords) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  variables.unset("DISPLAY");
  const NoCores no_cores;
  std::vector<std::optional<std::chrono::milliseconds>> moments;
  for (int i = 0; i < 20; ++i) moments.emplace_back(i * 15ms);
  moments.emplace_back(std::nullopt);  // the window shown
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment ? std::to_string(moment->count()) + " ms into the start" : std::string("the window shown"));
    std::optional<test::Xvfb> server(std::in_place);
    ASSERT_TRUE(server->running()) << server->failure();
    const std::string display = server->display();
    Process launcher(MIRVAL_BRIGHTGATE);
    if (moment) {
      std::this_thread::sleep_for(*moment);
    } else {
      ASSERT_TRUE(wait_until([&] { return stack_place(launcher.pid()).has_value() || launcher.exited(); }, test::kEventLimit));
      ASSERT_FALSE(launcher.exited()) << launcher.err();
    }
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    EXPECT_EQ(launcher.wait(), 1) << launcher.err();
    const std::string unopened = "Error: \"Дисплей " + display + " недоступен: окно лаунчера открыть нельзя\"\n";
    const std::string lost = "Error: \"Дисплей " + display + " потерян: окно лаунчера закрыто\"\n";
    if (moment) {
      EXPECT_TRUE(launcher.err() == unopened || launcher.err() == lost) << launcher.err();
    } else {
      EXPECT_EQ(launcher.err(), lost);
    }
    EXPECT_EQ(launcher.out(), "");
    EXPECT_FALSE(lock_held(lock_file()));
  }
}

// An X server that dies at any request of the launcher's start — the display's check, the
// toolkit's connection, Xlib opening the display, the toolkit's screens, the window's making
// — or once the window is up, ends the launcher with words, exit code 1 and no signal, its lock
// freed. The display dies at a point of the launcher's own conversation with it, the same every
// run: a seeded sweep over the requests a start makes, beside the roads named in the table
// (each the only one that meets its own handling). MIRVAL_X_CUT_SEEDS sweeps more.
TEST_F(Brightgate, AnXServerThatDiesAtAnyRequestOfTheStartEndsTheLauncherWithWords) {
  ScopedVariables variables;
  const OnRealXServer x_server(variables);
  const NoCores no_cores;
  const test::Xvfb server;
  ASSERT_TRUE(server.running()) << server.failure();

  // Starts a launcher on a display that dies where `at` says (or once the window is seen up),
  // and checks its end: the words of a display lost where the test saw the window up, of
  // either where the display died as the launcher showed it (`early`: never), and otherwise of
  // one it could not open. Returns whether the display died at `at`.
  const auto run = [&](const std::function<bool(const test::XRequest&)>& at, bool early, std::size_t* requests_to_window) {
    test::XCutProxy display(server.display());
    EXPECT_FALSE(display.display().empty()) << display.failure();
    auto met = std::make_shared<std::atomic<bool>>(false);
    display.die_at([at, met](const test::XRequest& request) { return at && at(request) && !met->exchange(true); });
    variables.set("DISPLAY", display.display());
    Process launcher(MIRVAL_BRIGHTGATE);
    variables.set("DISPLAY", server.display());  // the test's own look goes to the server itself
    EXPECT_TRUE(wait_until([&] { return launcher.exited() || stack_place(launcher.pid()).has_value(); },
                           test::kEventLimit));
    if (!launcher.exited()) {
      if (requests_to_window != nullptr) *requests_to_window = display.requests();
      display.die();
    }
    const std::string unopened = "Error: \"Дисплей " + display.display() + " недоступен: окно лаунчера открыть нельзя\"\n";
    const std::string lost = "Error: \"Дисплей " + display.display() + " потерян: окно лаунчера закрыто\"\n";
    EXPECT_EQ(launcher.wait(), 1) << launcher.err();
    const std::string said = launcher.err();
    EXPECT_TRUE(*met ? said == unopened || (!early && said == lost) : said == lost) << said << "requests:\n" << display.log();
    EXPECT_EQ(launcher.out(), "");
    EXPECT_FALSE(lock_held(lock_file()));
    return met->load();
  };

  // A start the display serves to its window, which then dies: how many requests it took.
  std::size_t start_requests = 0;
  {
    SCOPED_TRACE("the window up");
    run(nullptr, false, &start_requests);
  }
  ASSERT_GT(start_requests, 10u);

  const struct {
    const char* road;
    std::function<bool(const test::XRequest&)> at;
  } named[] = {
      {"the toolkit's connection set-up", [](const test::XRequest& r) { return r.setup && r.connection > 0; }},
      // XOpenDisplay's read of the resource database: only Xlib's own error handling meets it.
      {"Xlib reads the resource database as it opens the display",
       [](const test::XRequest& r) { return r.opcode == 20 && r.card32(8) == 23; }},
      // The toolkit reads a failed atom's reply as a valid one: a crash inside the toolkit.
      {"the toolkit asks its screen's colour profile",
       [](const test::XRequest& r) { return r.atom_name().starts_with("_ICC_PROFILE"); }},
  };
  for (const auto& row : named) {
    SCOPED_TRACE(row.road);
    EXPECT_TRUE(run(row.at, true, nullptr)) << "the start made no such request";
  }

  const char* more = std::getenv("MIRVAL_X_CUT_SEEDS");
  const int seeds = more != nullptr ? std::max(1, std::atoi(more)) : 1;
  for (int seed = 1; seed <= seeds; ++seed) {
    std::mt19937 generator(static_cast<unsigned>(seed));
    std::uniform_int_distribution<std::size_t> request(0, start_requests - 1);
    for (int i = 0; i < 12; ++i) {
      const std::size_t index = request(generator);
      SCOPED_TRACE(fmt::format("seed {}, request {} of {}", seed, index, start_requests));
      run([index](const test::XRequest& r) { return r.index == index; }, false, nullptr);
    }
  }
}

// A second start while the first is still in its start (here held by a session bus that
// never answers, which the first waits for up to its limit) waits for the first to take its
// signal, and leaves silently once it has.
TEST_F(Brightgate, ASecondStartDuringTheFirstsStartLeavesOnceItsSignalIsTaken) {
  ScopedVariables variables;
  variables.set("QT_QPA_PLATFORM", "offscreen");
  test::TempDir bus_dir;
  const auto bus = test::BusPeer::unix_socket(test::BusPeer::Kind::Silent, (bus_dir / "bus").string());
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "bus").string());
  auto first = start_instance();
  Process second(MIRVAL_BRIGHTGATE);
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(second.err(), "");
  EXPECT_FALSE(fs::exists(data() / "activate"));
  EXPECT_GE(bus->connections(), 1u);
  quit(*first);
}

// Started with fewer open files allowed than it needs, the launcher raises its own limit as
// far as the hard limit lets it and runs; where the hard limit is too low it ends at once,
// with words and the exit code of a failed start, before it touches the data folder.
TEST_F(Brightgate, TooFewOpenFilesEndTheStartWithWordsOrAreRaised) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, 1024u) << "the test needs a hard limit of open files above the launcher's need";
  {
    Process low("/bin/sh", {"-c", "ulimit -n 32 && exec \"$0\"", MIRVAL_BRIGHTGATE});
    EXPECT_EQ(low.wait(), 1);
    EXPECT_EQ(low.err().rfind("Error: \"Предел открытых файлов слишком мал: разрешено 32, нужно не меньше ", 0), 0u)
        << low.err();
    EXPECT_FALSE(fs::exists(lock_file()));
  }
  Process soft("/bin/sh", {"-c", "ulimit -Sn 32 && exec \"$0\"", MIRVAL_BRIGHTGATE});
  ASSERT_TRUE(wait_until([&] { return lock_held(lock_file()) || soft.exited(); }));
  EXPECT_FALSE(soft.exited()) << soft.err();
  quit(soft);
}

// A process stopped while it holds the account store holds the launcher's start only for the
// start's short wait: the window shows with the holder still stopped, within the wait a player
// is promised (2 s, and what a loaded machine adds) of the same start over a free store, where
// the store's own wait of 10 s would show. Once the holder is gone the accounts page lists the
// store's accounts with no restart, and the launcher has written nothing over the store.
// The holder holds what a stopped second launcher can: the lock the store's own taking keeps,
// or the gate as well, stopped while it took them.
TEST_F(Brightgate, AStoppedHolderOfTheAccountStoreHoldsNeitherTheWindowNorTheAccounts) {
  ScopedVariables variables;
  test::TempDir keys;
  variables.set("XDG_CONFIG_HOME", keys.path().string());
  variables.set("QT_QPA_PLATFORM", "offscreen");
  const fs::path store = data() / "accounts";
  accounts::AccountsStore saved = accounts::new_accounts_store();
  saved.accounts.push_back({"a-1", "hero", "2", "", "main", "secret-1", false});
  saved.accounts.push_back({"a-2", "mage", "2", "", "main", "secret-2", false});
  ASSERT_TRUE(accounts::save_accounts_store(store, saved));
  const auto store_files = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : names_in(store)) {
      if (name.starts_with(accounts::kLockFileName)) continue;  // the locks, empty and kept
      files.emplace_back(name, test::read_file(store / name));
    }
    return files;
  };
  const auto before = store_files();

  // The test script opens the accounts page once the window has painted its first frame (the
  // file's first line is written after the frame that shows it) and waits for both logins.
  test::TempDir script;
  const fs::path painted = script / "painted";
  variables.set("MIRVAL_TEST_PREVIEW_STEPS", "page:accounts,shows:login=hero,shows:login=mage");
  variables.set("MIRVAL_TEST_PREVIEW_PAINTED", painted.string());
  const auto lines = [&] { return fs::exists(painted) ? test::read_file(painted) : std::string(); };
  struct Shown {
    std::unique_ptr<Process> launcher;
    std::chrono::steady_clock::duration took{};
  };
  const auto start_until_shown = [&] {
    fs::remove(painted);
    Shown shown;
    const auto started = std::chrono::steady_clock::now();
    shown.launcher = std::make_unique<Process>(MIRVAL_BRIGHTGATE);
    EXPECT_TRUE(wait_until([&] { return !lines().empty() || shown.launcher->exited(); }, test::kEventLimit));
    shown.took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(shown.launcher->exited()) << shown.launcher->err();
    return shown;
  };

  Shown over_free = start_until_shown();
  EXPECT_TRUE(wait_until([&] { return lines().ends_with("done\n") || over_free.launcher->exited(); }, test::kEventLimit))
      << lines();
  quit(*over_free.launcher);

  struct Holder {
    const char* what;
    std::vector<std::string_view> files;
  };
  for (const Holder& holder : {Holder{"the lock", {accounts::kLockFileName}},
                               Holder{"the gate and the lock", {accounts::kLockGateFileName, accounts::kLockFileName}}}) {
    SCOPED_TRACE(holder.what);
    std::vector<fs::path> paths;
    for (const std::string_view name : holder.files) paths.push_back(store / std::string(name));
    test::StoppedHolder child(paths);
    ASSERT_TRUE(child.stopped());
    for (const fs::path& path : paths) ASSERT_TRUE(lock_held(path));

    Shown held = start_until_shown();
    EXPECT_LT(held.took, over_free.took + 2s + test::kLoadAllowance)
        << std::chrono::duration<double>(held.took).count() << " s against "
        << std::chrono::duration<double>(over_free.took).count() << " s over a free store";
    RecordProperty(std::string("window_ms_held_") + (holder.files.size() == 1 ? "lock" : "gate"),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held.took).count()));
    // While the holder is stopped the store cannot be read: no login is shown yet.
    EXPECT_TRUE(lock_held(paths.back()));
    EXPECT_EQ(lines(), "page:accounts\n");

    child.end();
    EXPECT_TRUE(wait_until([&] { return lines().ends_with("done\n") || held.launcher->exited(); }, test::kEventLimit))
        << lines();
    EXPECT_EQ(lines(), "page:accounts\nshows:login=hero\nshows:login=mage\ndone\n");
    quit(*held.launcher);
    EXPECT_EQ(store_files(), before);
  }
  RecordProperty("window_ms_free",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(over_free.took).count()));
  const auto loaded = accounts::load_accounts_store(store, accounts::AccountsReport::Keep);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->accounts.size(), 2u);
  EXPECT_EQ(loaded->accounts[0].password, "secret-1");
  EXPECT_EQ(loaded->accounts[1].password, "secret-2");
}

}  // namespace
}  // namespace mirval
