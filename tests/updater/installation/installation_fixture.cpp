/*
 * Builds a throwaway launcher installation and runs programs against it, so that tests can judge
 * an update by files, digests and processes. Launchers report themselves through a shared log
 * whose path travels in the environment; starts() parses it, and both the rejection check and the
 * destructor rely on the result. Programs are spawned with their output sent to files, then polled
 * until they exit or their limit passes. An Installation has to outlive the launchers' use of its
 * folder, and its destructor kills those that were logged.
 */
#include "updater/installation/installation_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/sha256.h"

extern char** environ;

namespace mirval::test {

namespace fs = std::filesystem;

Spawned spawn_program(const TempDir& streams, const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers aim into the strings of argv_storage, so that vector must not change any more
  // before the spawn; env_storage below follows the same rule.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The given entries replace inherited ones of the same name.
  std::vector<std::string> env_storage(env.begin(), env.end());
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The name keeps its "=", so a given "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=y"
    // alone.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || given.starts_with(name);
    if (!replaced) env_storage.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Output goes to files, not pipes: a launcher started by the program may inherit the
  // streams and outlive it.
  Spawned spawned{-1, streams / "out", streams / "err"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, spawned.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, spawned.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns its error number, with zero for success. A failure is recorded as pid -1,
  // which wait_program turns into the default status of -1.
  if (::posix_spawn(&spawned.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) spawned.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

RunResult wait_program(const Spawned& spawned, std::chrono::seconds limit) {
  RunResult result;
  if (spawned.pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been reaped.
  while (::waitpid(spawned.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(spawned.pid, SIGKILL);
      ::waitpid(spawned.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program killed at the limit reports 128 + 9 = 137, which tells it apart from one that exited
  // with a small code of its own.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = read_file(spawned.out);
  result.error = read_file(spawned.err);
  return result;
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                      std::chrono::seconds limit) {
  // Has to live until wait_program has copied both output files into the result's strings.
  TempDir streams;
  return wait_program(spawn_program(streams, program, args, env), limit);
}

void set_environment(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    // Splits at the first "=", so a value may itself contain that character.
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a limit of
    // zero.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ended(pid_t pid) {
  return wait_until([&] { return !process_runs(static_cast<std::uint32_t>(pid)); }, kEventLimit);
}

Installation::Installation() {
  fs::create_directories(folder());
  fs::create_directories(local_app_data());
  fs::copy_file(MIRVAL_FAKE_LAUNCHER, exe());
  fs::copy_file(MIRVAL_KEELHAUL, keelhaul());
  // Taken before any update can touch the file; later checks use it to recognise the original
  // launcher.
  old_digest_ = file_digest(exe());
}

Installation::~Installation() {
  // Runs before the members are destroyed, so the log in the temporary folder can still be read
  // here.
  for (const auto& start : starts()) ::kill(start.pid, SIGKILL);
}

std::pair<fs::path, std::string> Installation::make_package(std::string_view trailer) {
  fs::path package = folder() / ".launcher-update-test.tmp";
  fs::copy_file(MIRVAL_FAKE_LAUNCHER, package, fs::copy_options::overwrite_existing);
  // Appending changes the digest while the program stays runnable. The unnamed stream is closed at
  // the end of this statement, so the digest below covers the trailer.
  std::ofstream(package, std::ios::binary | std::ios::app) << "\ntrailer:" << trailer;
  return {package, file_digest(package)};
}

std::vector<std::string> Installation::env(std::string_view mode) const {
  return {"MIRVAL_FAKE_LAUNCHER_LOG=" + log().string(), "MIRVAL_FAKE_LAUNCHER_MODE=" + std::string(mode),
          "LOCALAPPDATA=" + local_app_data().string()};
}

// Reads the log anew on each call, in the order the starts were written; a log that does not exist
// yet gives an empty list. Fields are split at spaces, and the first word is ignored.
std::vector<LauncherStart> Installation::starts() const {
  std::vector<LauncherStart> list;
  std::ifstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, pid, sha;
    fields >> word >> pid >> sha;
    LauncherStart start;
    // Skips a four-character label such as "pid="; the digest's label below is seven characters
    // long, as "sha256=" is.
    start.pid = static_cast<pid_t>(std::stol(pid.substr(4)));
    start.sha256 = sha.substr(7);
    auto args = line.find(" args=");
    // Takes the rest of the line, so arguments keep their spaces: " args=--a b" gives "--a b".
    start.args = args == std::string::npos ? "" : line.substr(args + 6);
    list.push_back(start);
  }
  return list;
}

void expect_restarted_after_rejection(const Installation& install, const std::string& package_digest,
                                      bool candidate_may_be_unlogged) {
  // Looks at the last start only, since the candidate may have logged one before it.
  ASSERT_TRUE(wait_until(
      [&] {
        auto starts = install.starts();
        return !starts.empty() && starts.back().sha256 == install.old_digest();
      },
      kEventLimit))
      << "the restored launcher was not started again";
  auto starts = install.starts();
  // The wait above has already shown that this single start is the restored launcher's.
  if (candidate_may_be_unlogged && starts.size() == 1) return;
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].sha256, package_digest);
  EXPECT_TRUE(ended(starts[0].pid));
  EXPECT_EQ(starts[1].args, "");
}

std::string Installation::file_digest(const fs::path& path) const { return sha256_hex(read_file(path)); }

}  // namespace mirval::test
