// The update entry with the real replacement inside one process: a scripted HTTPS stand-in
// serves a signed fake-launcher package, and the launcher's side of the hand-over ("COMMIT",
// then the end of input) is already in the input pipe.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/signing/signing.h"
#include "updater/installation/installation_fixture.h"
#include "updater/local_http.h"
#include "updater/replace_launcher.h"
#include "updater/updater_main.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kFeedUrl[] = "https://updates.example/launcher-updates/latest.yml";
const char kPackageUrl[] = "https://updates.example/brightgate-2.0.0";

class EntryReplacement : public ::testing::Test {
 protected:
  // Plays one whole update in this process and gives the updater's exit code. The mode goes into
  // the environment first, because the fake launchers that the updater starts take their log path
  // and behaviour from there. Everything the updater will read, both HTTP answers and the input
  // pipe, is set up before the call, since nothing else runs alongside to feed it.
  int run(std::string_view mode) {
    test::set_environment(install.env(mode));
    auto package = install.make_package("2.0.0");
    package_digest = package.second;
    std::string bytes = test::read_file(package.first);
    // The package was built inside the install folder under a name starting with
    // ".launcher-update-". Once its bytes are in memory it has to go, or the tests' search for
    // leftover files with that prefix would find this one.
    fs::remove(package.first);
    auto feed = test::make_signed_feed(test::SigningKey::shared(), bytes, "2.0.0", kPackageUrl);
    http.answers[kFeedUrl] = {.body = test::latest_yml(feed)};
    http.answers[kPackageUrl] = {.body = bytes};

    int in[2];
    int out[2];
    // Close-on-exec keeps these pipe ends from leaking into a launcher started during the run.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Seven bytes are the command and its newline, without the string's terminating zero. They fit
    // the pipe's buffer, so the write returns although nobody is reading yet.
    EXPECT_EQ(::write(in[1], "COMMIT\n", 7), 7);
    ::close(in[1]);  // the launcher has exited
    UpdaterEnvironment environment;
    environment.streams = {in[0], out[1]};
    // Status lines and errors share one pipe that is never read; its read end stays open during
    // the run, so writing to it does not raise SIGPIPE. The tests judge the run by the result file
    // instead.
    environment.error_fd = out[1];
    environment.make_http_client = http.factory();
    // A short wait where the wait running out is the case; otherwise the updater's own
    // limit, however slowly the candidate starts.
    std::optional<std::chrono::milliseconds> acknowledgement;
    // Left empty in the other modes, so a slow machine cannot turn an acknowledged start into a
    // timeout.
    if (mode == "no-ack") acknowledgement = 1500ms;
    environment.replace_launcher =
        make_launcher_replacer(environment.streams, {.acknowledgement = acknowledgement, .launcher_busy = {}});
    std::vector<std::string> args = {"--feed-url",        kFeedUrl,
                                     "--launcher-exe",    install.exe().string(),
                                     "--install-dir",     install.folder().string(),
                                     "--current-version", "1.0.0",
                                     "--public-key-blob", test::SigningKey::shared().public_key_blob_base64(),
                                     "--result-file",     result_file().string(),
                                     "--stdio-handoff"};
    int code = run_updater_main(args, environment);
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
    return code;
  }

  fs::path result_file() const { return install.local_app_data() / "self-update-result.json"; }

  test::Installation install;
  test::LocalHttp http;
  // Set by run(), so it is meaningful only after that call; it is the digest of the served bytes,
  // which the installed launcher must match.
  std::string package_digest;
};

TEST_F(EntryReplacement, CompletedUpdateLeavesTheNewLauncherRunning) {
  ASSERT_EQ(run("ack"), 0) << test::read_file(result_file());
  EXPECT_EQ(test::read_file(result_file()), "{\"status\":\"completed\",\"version\":\"2.0.0\"}");
  EXPECT_EQ(install.file_digest(install.exe()), package_digest);
  EXPECT_EQ(install.file_digest(install.exe().string() + ".previous"), install.old_digest());
  for (const auto& entry : fs::directory_iterator(install.folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-update-")) << entry.path();
  }
  auto starts = install.starts();
  // Exactly one logged start means that the old launcher was not started again after the new one.
  ASSERT_EQ(starts.size(), 1u);
  // The launcher must still be alive after the updater has returned; the fixture's destructor
  // kills it later.
  EXPECT_TRUE(test::process_runs(starts[0].pid));
}

TEST_F(EntryReplacement, RejectedCandidateRestartsTheRestoredLauncher) {
  EXPECT_EQ(run("no-ack"), 1);
  EXPECT_EQ(test::read_file(result_file()),
            "{\"status\":\"error\",\"message\":\"candidate rejected; previous launcher restored: startup "
            "acknowledgement timeout\"}");
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  // The last argument is true because the 1500 ms wait can run out before the candidate has logged
  // its start.
  test::expect_restarted_after_rejection(install, package_digest, true);
  // The failed package is gone too.
  for (const auto& entry : fs::directory_iterator(install.folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-update-")) << entry.path();
  }
}

}  // namespace
}  // namespace mirval::updater
