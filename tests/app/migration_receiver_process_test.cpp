// brightgate in receiver mode as a real child process: the bundle on standard input, the
// acknowledgement on standard output, "migration.pending" protected in the data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/migration/migration_files.h"
#include "platform/data_protection.h"
#include "platform/file_lock.h"
#include "support/event_limit.h"
#include "support/child_process.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kMarkerPassword = "marker-password-5c1e-Пароль";
const std::string kRefused = "Error: \"Данные Electron повреждены или не поддерживаются; перенос не выполнен\"\n";

std::string bundle(const std::string& nonce = kNonce) {
  return R"({"version":1,"appId":"mirval-electron-launcher","nonce":")" + nonce + R"(","source":")" +
         std::string(64, 'c') + R"(","accounts":[{"id":1,"login":"Player","password":")" + kMarkerPassword +
         R"("}],"tabs":[],"keybinds":{},"shortcuts":{},"defaultServer":"2","settings":{"gamePath":"",)" +
         R"("checkOnStartup":true,"autoDownload":true,"accountsFormCollapsed":false}})";
}

struct Outcome {
  int code;
  std::string out;
  std::string err;

};

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path data() const { return local / "MIRVAL-Korund-Prototype"; }
  fs::path pending() const { return data() / "migration.pending"; }

  Outcome run(const std::string& input, const std::vector<std::string>& args = {}, const fs::path& program = MIRVAL_BRIGHTGATE,
          const std::vector<std::string>& env = {}, bool close_reply_first = false) {
    std::vector<std::string> argv = args.empty() ? std::vector<std::string>{"--legacy-migration-receive=" + kNonce} : args;
    test::ChildProcess child(program, argv, env);
    if (close_reply_first) child.close_output();
    child.write_input(input);
    child.close_input();
    Outcome result;
    result.code = child.wait();
    result.out = close_reply_first ? "" : child.read_remaining_output();
    result.err = child.read_error();
    return result;
  }

  // No file under the data folder holds the plain bundle's password.
  void expect_no_plain_password() {
    if (!fs::exists(data())) return;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(test::read_file(entry.path()).find(kMarkerPassword), std::string::npos) << entry.path();
    }
  }

  test::TempDir local;
  test::TempDir home;
};

std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(Receiver, StoresTheBundleProtectedAndAcknowledgesIt) {
  test::TempDir copies;
  const fs::path odd_folder = copies / "a\"b\\в";
  fs::create_directories(odd_folder);
  fs::copy_file(MIRVAL_BRIGHTGATE, odd_folder / "brightgate");
  for (const fs::path& program : {fs::path(MIRVAL_BRIGHTGATE), odd_folder / "brightgate"}) {
    SCOPED_TRACE(program.string());
    fs::remove_all(data());
    test::ChildProcess child(program, {"--legacy-migration-receive=" + kNonce});
    const std::string sent = bundle();
    child.write_input(sent);
    child.close_input();
    ASSERT_EQ(child.wait(), 0) << child.read_error();
    const std::string reply = child.read_remaining_output();
    EXPECT_EQ(child.read_error(), "");
    // The pid is the child's own: the reply is checked field by field around it.
    const std::string head = R"({"version":1,"nonce":")" + kNonce + R"(","pid":)";
    ASSERT_TRUE(reply.starts_with(head)) << reply;
    const std::string tail = R"(,"executable":")" + json_escaped(fs::canonical(program).string()) + "\"}";
    ASSERT_TRUE(reply.ends_with(tail)) << reply;
    const std::string pid = reply.substr(head.size(), reply.size() - head.size() - tail.size());
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

    const std::string stored = test::read_file(pending());
    ASSERT_TRUE(stored.starts_with("MIRVAL-MIGRATION-1\n"));
    auto opened = platform::unprotect_data(std::string_view(stored).substr(19));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, sent);
    // Another user's key (another key folder) does not open it.
    test::TempDir other_user;
    EXPECT_FALSE(platform::unprotect_data(std::string_view(stored).substr(19), other_user / "keys"));
    expect_no_plain_password();
  }
}

TEST_F(Receiver, RefusalsStoreNothing) {
  const std::string padded = bundle() + std::string(900'000 - bundle().size(), ' ');
  const std::string upper(kNonce.size(), 'A');
  std::string deep = bundle();
  deep.replace(deep.find(R"("keybinds":{})"), 13, R"("keybinds":{"x":)" + mirval::test::deeply_nested_json(200'000) + "}");
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"900000 bytes", padded, {}, 0, ""},
      {"900001 bytes", padded + " ", {}, 1, kRefused},
      {"empty input", "", {}, 1, kRefused},
      {"nested 200,000 deep", deep, {}, 1, kRefused},
      {"nonce of another run", bundle(std::string(64, 'b')), {}, 1, kRefused},
      {"upper-case value, lower-case bundle nonce", bundle(), {"--legacy-migration-receive=" + upper}, 1, kRefused},
      {"upper-case value and bundle nonce", bundle(upper), {"--legacy-migration-receive=" + upper}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Outcome result = run(c.input, c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(fs::exists(pending()), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(result.out, "");
    }
    expect_no_plain_password();
  }
}

TEST_F(Receiver, CommandLinesThatAreNoReceiverCallAreRefusedBeforeTheInput) {
  const std::string option = "--legacy-migration-receive=";
  const std::vector<std::vector<std::string>> cases = {
      {option + kNonce, "--ui-preview"},
      {"--ui-preview", option + kNonce},
      {option + kNonce, option + kNonce},
      {option + kNonce.substr(1)},
      {option + kNonce + "0"},
      {option + kNonce.substr(1) + "g"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Outcome result = run(bundle(), args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Error: \"Некорректный запрос переноса\"\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(data()));
  }
}

// A refused command line never reads the input: everything written is still in the pipe.
TEST_F(Receiver, ARefusedCommandLineLeavesItsInputInThePipe) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string sent = bundle();
  ASSERT_EQ(::write(input[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(input[1]);
  std::string program = MIRVAL_BRIGHTGATE;
  std::string arg = "--legacy-migration-receive=" + kNonce.substr(1);
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_TRUE(mirval::test::reap_within(pid, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::string left(sent.size() + 1, '\0');
  const ssize_t got = ::read(input[0], left.data(), left.size());
  ::close(input[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sent.size()));
  left.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(left, sent);
}

TEST_F(Receiver, PendingBundleLockAndProfileFailures) {
  // A pending bundle is kept as it is.
  test::write_file(pending(), "earlier");
  Outcome result = run(bundle());
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Error: \"Есть незавершённый перенос; сначала повторите запуск Korund\"\n");
  EXPECT_EQ(test::read_file(pending()), "earlier");
  fs::remove(pending());

  {
    // Another process holds the migration lock (a lock of this test process's own open file).
    auto lock = migration::lock_migration(data());
    ASSERT_TRUE(lock);
    result = run(bundle());
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Error: \"Перенос уже выполняется\"\n");
    EXPECT_FALSE(fs::exists(pending()));
  }

  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  result = run(bundle());
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Error: \"Недоступен профиль Korund\"\n");
}

// Whether the process is blocked in a read of its standard input (the system call the
// system shows for it: read, 0 on this machine, on descriptor 0); waits up to a minute.
bool reading_its_input(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string first;
    if (syscall >> number >> first && number == std::to_string(SYS_read) && first == "0x0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A receiver waiting for the rest of its input ends at once on SIGTERM or SIGINT (the session
// ends, the bridge's runtime is killed) and leaves the pending bundle as it was.
TEST_F(Receiver, ASignalEndsAReceiverWaitingForItsInputAndLeavesThePendingBundle) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    test::write_file(pending(), "earlier");
    // The end after SIGTERM is measured without the sanitizer's leak check at exit; the
    // one after SIGINT keeps it.
    std::vector<std::string> env;
    if (number == SIGTERM) env.push_back(test::without_leak_check());
    test::ChildProcess child(MIRVAL_BRIGHTGATE, {"--legacy-migration-receive=" + kNonce}, env);
    child.write_input(bundle().substr(0, 40));  // the input stays open: the receiver waits
    ASSERT_TRUE(reading_its_input(child.pid()));
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(number);
    EXPECT_EQ(child.wait(), 0) << child.read_error();
    // At once, as a loaded machine allows; a receiver the signal missed waits for good.
    if (number == SIGTERM) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, test::kLoadAllowance);
    }
    EXPECT_EQ(test::read_file(pending()), "earlier");
    EXPECT_FALSE(fs::exists(data() / "migration.tmp"));
  }
}

// A receiver whose own path cannot be told as text (not UTF-8) cannot name itself in the
// reply; the bundle is stored all the same and the next start imports it.
TEST_F(Receiver, AnExecutablePathThatIsNoTextFailsAfterTheBundleIsStored) {
  test::TempDir copies;
  const fs::path folder = copies / "\xff\xfe";
  fs::create_directories(folder);
  fs::copy_file(MIRVAL_BRIGHTGATE, folder / "brightgate");
  Outcome result = run(bundle(), {}, folder / "brightgate");
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Error: \"Не найден EXE Korund\"\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::exists(pending()));
}

TEST_F(Receiver, AClosedReplyPipeFailsAfterTheBundleIsStored) {
  Outcome result = run(bundle(), {}, MIRVAL_BRIGHTGATE, {}, true);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Error: \"Не удалось подтвердить перенос\"\n");
  EXPECT_TRUE(fs::exists(pending()));
}

TEST_F(Receiver, AKillBeforeTheRenameLeavesNoPendingAndTheNextStoreWorks) {
  Outcome killed = run(bundle(), {}, MIRVAL_BRIGHTGATE, {"MIRVAL_KILL_POINT=migration.before_rename"});
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(pending()));
  expect_no_plain_password();
  Outcome again = run(bundle());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(data() / "migration.tmp"));
}

}  // namespace
}  // namespace mirval
