// A real job in a child process (the repair driver), killed with SIGKILL at each step that
// leaves records behind: every following run must finish the work.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/common/strict_json.h"
#include "core/repair/downloads/download_plan.h"
#include "repair_fixture.h"
#include "support/child_process.h"

// Passed to posix_spawn, so the child inherits the LOCALAPPDATA that SetUp has set and keeps its
// records in the folder this test reads.
extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The driver in a child process, its standard output read line by line.
class Driver {
 public:
  // If the pipe or the spawn fails, pid_ is -1 and started() tells the test; the constructor
  // reports nothing else.
  explicit Driver(std::vector<std::string> args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the driver; the copy that dup2 makes as its
    // standard output stays open, since dup2 clears the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The program's path goes in as argv[0] before the pointers are gathered, because inserting
    // later would move the strings they point into.
    args.insert(args.begin(), REPAIR_DRIVER);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, REPAIR_DRIVER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent has closed its write end by now, so read reports the end of the output once the
    // driver is dead instead of waiting for the time-out.
    out_ = pipe_fds[0];
  }
  // A test that leaves early still kills and reaps its driver here, so no child outlives it and
  // goes on working in the test's folder.
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool started() const { return pid_ > 0; }

  // The next message of the job; nothing at the end of its output or after `timeout`.
  std::optional<Json> next(std::chrono::milliseconds timeout = 60s) {
    // One deadline covers the whole call: a driver that sends pieces of a line without finishing
    // it cannot extend the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looked at before reading, since one chunk may bring several lines; the rest wait in
      // buffer_ for later calls.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the time left decides
      // whether to give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // A last piece without its newline stays in buffer_ and is not returned, so a line cut short
      // by the kill never reaches the JSON parser.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends the signal only. The child keeps its pid_ until wait() collects its status.
  void kill() { ::kill(pid_, SIGKILL); }

  // The wait status of the ended child.
  int wait() {
    int status = 0;
    mirval::test::reap_within(pid_, status);
    // Forgotten after the reaping, so that the destructor cannot signal a process that has since
    // been given the same number.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Lets a driver process and the in-process jobs of run_job work on one client folder, manifest and
// server, so that one can take up what the other left.
class RepairCrash : public test::RepairTest {
 protected:
  std::vector<std::string> driver_args(std::initializer_list<std::string> extra) const {
    std::vector<std::string> args{"--root", client.native(), "--profile", "1", "--manifest",
                                  (dir / "manifest.xml").native(), "--ca", server.routing().extra_ca_file.native()};
    // The driver gets the routes that factory() gives the in-process jobs, one "--route" pair
    // each, so its downloads reach the loopback server too.
    for (const auto& route : server.routing().connect_to) {
      args.push_back("--route");
      args.push_back(route);
    }
    args.insert(args.end(), extra);
    return args;
  }

  // Missing, changed and damaged files, a user file and the game's own leftovers.
  void damage_client() {
    fs::remove(client_path("system/l2.exe"));
    fs::remove(client_path("data/file000.dat"));
    fs::remove(client_path("data/file001.dat"));
    // files[4] is "data/file002.dat", as the two "system/" files come first: 2 + 2 = 4. The file
    // is present but too short.
    test::write_file(client_path("data/file002.dat"), files[4].content.substr(0, 100));
    // The manifest does not list this file. The tests read it back to see that repair and clean-up
    // spare it.
    test::write_file(client_path("system/user.ini"), "[user]\nname=player\n");
  }

  // The driver's output read to its end, and the driver killed by its kill point.
  void expect_killed(Driver& driver) {
    // Reading to the end keeps the driver from blocking on a full pipe, and the text shows how far
    // it got if it was not killed.
    std::string output;
    while (auto line = driver.next()) output += line->dump() + "\n";
    const int status = driver.wait();
    // A driver that never reaches its kill point exits normally and fails here. The assertion
    // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the driver was not killed:\n" << output;
  }

  // A repair with installing finishes the work and leaves the client complete.
  void expect_repair_completes() {
    CheckJobOptions options = job_options();
    options.repair = options.install = true;
    auto events = run_job(std::move(options));
    auto summary = test::finished_of(events);
    ASSERT_TRUE(summary) << test::describe(events);
    EXPECT_EQ(summary->files_needing_repair, 0u) << test::describe(events);
    EXPECT_TRUE(client_is_complete());
  }

  // Gives nothing for a path error, a missing file and a record that does not parse alike, so a
  // check that expects a record also proves it is whole.
  std::optional<PlanRecord> read_record(const std::expected<fs::path, std::string>& path) const {
    if (!path || !fs::exists(*path)) return std::nullopt;
    auto record = PlanRecord::from_json(test::read_file(*path));
    if (!record) return std::nullopt;
    return *record;
  }
};

// The rows follow the order of the job's steps and share one client, which each row damages anew
// after the one before has restored it. SIGKILL ends the process but not the system, so data
// written and not yet flushed is still readable: the rows check the order of the steps, not what
// survives a power loss.
TEST_F(RepairCrash, EveryRunAfterAKillConvergesToACompleteClient) {
  make_client(4, 20'000);
  write_client();
  publish();

  const struct Row {
    std::string point;  // empty: killed from outside while the files are being downloaded
    std::function<void()> left_behind;
  } rows[] = {
      {"repair-plan-written",
       [this] {
         auto plan = read_record(download_plan_path(client));
         ASSERT_TRUE(plan);
         // Four of the six listed files are damaged: three removed and one cut short.
         EXPECT_EQ(plan->files.size(), 4u);
         EXPECT_FALSE(*pending_install_exists(client));
       }},
      {"",
       [this] {
         EXPECT_TRUE(read_record(download_plan_path(client)));
         EXPECT_FALSE(*pending_install_exists(client));
       }},
      {"repair-staged-flushed",
       [this] {
         auto plan = read_record(download_plan_path(client));
         ASSERT_TRUE(plan);
         EXPECT_FALSE(*pending_install_exists(client)) << "the pending record comes only after the staged files' flush";
         // Staged files are named by their position in the plan, "0.verified" to "3.verified"
         // here, not by their path.
         for (std::size_t i = 0; i < plan->files.size(); ++i) {
           EXPECT_TRUE(fs::exists(plan->staging / fmt::format("{}.verified", i))) << i;
         }
       }},
      {"repair-pending-written",
       [this] {
         EXPECT_TRUE(read_record(pending_plan_path(client)));
         EXPECT_TRUE(read_record(download_plan_path(client))) << "the plan goes only after the pending record";
         EXPECT_FALSE(fs::exists(client_path("system/l2.exe")));
       }},
      {"install-begin-written",
       [this] {
         auto pending = read_record(pending_plan_path(client));
         ASSERT_TRUE(pending);
         // The kill comes after the first of the four BEGIN lines, so the journal holds just that
         // one.
         EXPECT_EQ(test::read_file(pending->staging / "install-journal.tsv"), "BEGIN\tsystem/l2.exe\n");
       }},
      // The four files are installed together: the kill points of their shared flushes.
      {"install-begun-flushed",
       [this] {
         auto pending = read_record(pending_plan_path(client));
         ASSERT_TRUE(pending);
         EXPECT_EQ(test::read_file(pending->staging / "install-journal.tsv"),
                   "BEGIN\tsystem/l2.exe\nBEGIN\tdata/file000.dat\nBEGIN\tdata/file001.dat\nBEGIN\tdata/file002.dat\n");
         EXPECT_FALSE(fs::exists(client_path("system/l2.exe")));
       }},
      {"install-copies-flushed",
       [this] {
         EXPECT_TRUE(*pending_install_exists(client));
         EXPECT_FALSE(fs::exists(client_path("system/l2.exe"))) << "nothing moves before every copy is durable";
       }},
      {"install-file-moved",
       [this] {
         EXPECT_TRUE(*pending_install_exists(client));
         EXPECT_EQ(test::read_file(client_path("system/l2.exe")), files[0].content);
         EXPECT_FALSE(fs::exists(client_path("data/file000.dat")));
       }},
      {"install-folders-flushed",
       [this] {
         auto pending = read_record(pending_plan_path(client));
         ASSERT_TRUE(pending);
         EXPECT_TRUE(client_is_complete());
         // Every file is in place but none is marked DONE, so the next run has to find that out
         // from the files themselves.
         EXPECT_EQ(test::read_file(pending->staging / "install-journal.tsv").find("DONE"), std::string::npos);
       }},
      {"install-done-flushed",
       [this] {
         auto pending = read_record(pending_plan_path(client));
         ASSERT_TRUE(pending);
         const std::string journal = test::read_file(pending->staging / "install-journal.tsv");
         EXPECT_TRUE(journal.ends_with("DONE\tdata/file002.dat\n")) << journal;
       }},
      {"install-pending-deleted",
       [this] {
         EXPECT_FALSE(*pending_install_exists(client));
         EXPECT_TRUE(client_is_complete()) << "every file was installed before the record went";
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.point.empty() ? "mid-download" : row.point);
    damage_client();
    // Without this, the requests of the first row's repair would satisfy the wait below before the
    // new driver has asked for anything.
    server.clear_requests();
    std::vector<std::string> args = driver_args({"--repair", "--install"});
    if (!row.point.empty()) {
      args.push_back("--kill-at");
      args.push_back(row.point);
    } else {
      // At 512 bytes every 20 ms, a file of 20,000 bytes takes 40 pieces, about 0.8 s, so a kill
      // 150 ms after the first request lands inside the transfer.
      serve_slowly("data/");
    }
    Driver driver(args);
    ASSERT_TRUE(driver.started());
    if (row.point.empty()) {
      const auto deadline = Clock::now() + 60s;
      while (server.request_count("/client/files/data/file000.dat") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(150ms);
      driver.kill();
    }
    // Returns only after the driver has been reaped, so the records read next can no longer
    // change.
    ASSERT_NO_FATAL_FAILURE(expect_killed(driver));
    serve_normally();
    // Must come before the next repair, which removes the very records that it looks at.
    row.left_behind();

    ASSERT_NO_FATAL_FAILURE(expect_repair_completes());
    EXPECT_EQ(test::read_file(client_path("system/user.ini")), "[user]\nname=player\n");
    EXPECT_FALSE(fs::exists(*download_plan_path(client)));
    EXPECT_FALSE(*pending_install_exists(client));

    // A separate job hashes the files again, so the result does not rest on what the repairing run
    // said of itself.
    auto verified = check_every_file();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->files_needing_repair, 0u);
    EXPECT_TRUE(verified->fingerprint_matched);
  }
}

// More files than one batch installs together: the first batch's DONE lines are left to
// the next batch's flushes. A kill right after they are written leaves that batch in
// place with its lines in the journal, and the next run installs the rest.
TEST_F(RepairCrash, AKillBeforeABatchsDoneLinesAreFlushedConverges) {
  // 68 common files and the two "system/" ones make 70: a first batch of 64 and six for the
  // second.
  make_client(68, 300);
  write_client();
  publish();
  for (const auto& file : files) fs::remove(client_path(file.path));

  std::vector<std::string> args = driver_args({"--repair", "--install", "--kill-at", "install-done-written"});
  Driver driver(args);
  ASSERT_TRUE(driver.started());
  ASSERT_NO_FATAL_FAILURE(expect_killed(driver));

  auto pending = read_record(pending_plan_path(client));
  ASSERT_TRUE(pending);
  const std::string journal = test::read_file(pending->staging / "install-journal.tsv");
  std::string begun;
  std::string done;
  std::size_t in_place = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = pending->files[i].path;
    if (i < 64) {
      begun += fmt::format("BEGIN\t{}\n", path);
      done += fmt::format("DONE\t{}\n", path);
    }
    // Counted over all 70 files, so a file of the second batch moved too early would raise the
    // count above 64.
    if (fs::exists(client_path(path))) ++in_place;
  }
  // Equality also rules out any BEGIN line of the second batch.
  EXPECT_EQ(journal, begun + done);
  EXPECT_EQ(in_place, 64u) << "the first batch is in place, the second not begun";

  ASSERT_NO_FATAL_FAILURE(expect_repair_completes());
  EXPECT_FALSE(*pending_install_exists(client));
}

TEST_F(RepairCrash, AnotherProcessHoldingTheFolderIsRefused) {
  make_client(2);
  write_client();
  publish();
  {
    Driver holder(driver_args({"--pause"}));
    ASSERT_TRUE(holder.started());
    // The holder must have got as far as its first message; otherwise the job below might take the
    // folder before it.
    auto first = holder.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["text"], "Манифест обновлений загружен");
    EXPECT_EQ(test::failure_of(run_job(job_options())), "Эта папка клиента уже обновляется");
    CheckJobOptions spelled = job_options();
    // Another spelling of the same folder has to lead to the same lock.
    spelled.root = client.native() + "//";
    EXPECT_EQ(test::failure_of(run_job(std::move(spelled))), "Эта папка клиента уже обновляется");
    holder.kill();
    // The lock goes when the process ends, so the last job must not start before the holder is
    // reaped.
    holder.wait();
  }
  EXPECT_TRUE(test::finished_of(run_job(job_options()))) << "a killed holder leaves no lock behind";
}

}  // namespace
}  // namespace mirval
