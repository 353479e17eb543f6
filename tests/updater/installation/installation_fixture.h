#pragma once

// A stand-in launcher installation for the updater's tests: a temporary folder with the
// fake launcher as "brightgate" and a copy of the real updater beside it, a package that
// is the fake launcher with a different trailer, and helpers to run and watch processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/temp_dir.h"

namespace mirval::test {

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string output;
  std::string error;
};

// A started program whose standard output and error go to files.
struct Spawned {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};
Spawned spawn_program(const TempDir& streams, const std::filesystem::path& program,
                      const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// Waits for a spawned program (killing it after `limit`) and collects its output.
RunResult wait_program(const Spawned& spawned, std::chrono::seconds limit = std::chrono::seconds(120));

// Runs `program` with `args` and extra "NAME=value" environment entries, collecting its
// standard output and error; kills it after `limit`.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(120));

// Sets "NAME=value" entries in this process's environment (each test runs in a process
// of its own), so that they replace inherited values and reach every child.
void set_environment(const std::vector<std::string>& entries);

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Whether a rejected candidate has ended within the event limit: it was killed with its job,
// and the system lets a killed process go in its own time.
bool ended(pid_t pid);
struct LauncherStart {
  pid_t pid = 0;
  std::string sha256;
  std::string args;
};

class Installation {
 public:
  Installation();
  ~Installation();  // kills every launcher that logged a start

  std::filesystem::path folder() const { return dir_.path() / "install"; }
  std::filesystem::path exe() const { return folder() / "brightgate"; }
  std::filesystem::path keelhaul() const { return folder() / "keelhaul"; }
  std::filesystem::path log() const { return dir_.path() / "starts.log"; }
  std::filesystem::path local_app_data() const { return dir_.path() / "local"; }
  const std::string& old_digest() const { return old_digest_; }

  // Writes a package (a runnable launcher differing from the installed one) and gives its
  // path and digest.
  std::pair<std::filesystem::path, std::string> make_package(std::string_view trailer = "new");

  // The environment every launcher and updater of this installation gets.
  std::vector<std::string> env(std::string_view mode = "ack") const;

  std::vector<LauncherStart> starts() const;
  std::string file_digest(const std::filesystem::path& path) const;

 private:
  TempDir dir_;
  std::string old_digest_;
};

// After a rejected candidate: waits until the old launcher has been started again, then
// checks the log: the candidate's start (the package, gone now), then the restored
// launcher's, without arguments. A candidate that never acknowledges is stopped when the
// updater's wait runs out, which on a loaded machine can come before it wrote its start
// line: `candidate_may_be_unlogged` accepts the log without that line.
void expect_restarted_after_rejection(const Installation& install, const std::string& package_digest,
                                      bool candidate_may_be_unlogged);

}  // namespace mirval::test
