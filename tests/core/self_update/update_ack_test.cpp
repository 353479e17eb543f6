/*
 * Checks the start-up acknowledgement by which a launcher proves that it runs: a small JSON record
 * with its pid and executable path. The first tests call the folder-name check, the record writer
 * and the strict reader directly. The AckWriter tests then start a copied fake launcher through
 * the shell and look at its exit code, its standard error and the file it leaves in the attempt
 * folder.
 */
#include "core/self_update/update_ack.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

TEST(UpdateAck, AttemptFolderNamesArePrefixMatchesInExactCase) {
  // The bare prefix with nothing after it counts as a match, whereas a missing final dash or
  // leading dot does not.
  EXPECT_TRUE(is_update_attempt_dir(".update-attempt-"));
  EXPECT_TRUE(is_update_attempt_dir(".update-attempt-0123abc"));
  EXPECT_FALSE(is_update_attempt_dir(".Update-attempt-0123abc"));
  EXPECT_FALSE(is_update_attempt_dir(".update-attempt"));
  EXPECT_FALSE(is_update_attempt_dir("update-attempt-x"));
}

TEST(UpdateAck, RecordIsCompactWithItsKeysInOrder) {
  Acknowledgement ack{1, "AbCd", 4242, "/opt/launcher dir/\"brightgate\""};
  EXPECT_EQ(*write_acknowledgement_json(ack),
            R"({"version":1,"nonce":"AbCd","pid":4242,"executable":"/opt/launcher dir/\"brightgate\""})");
  // The byte 0xFF cannot occur in UTF-8, so such a path is reported as an error rather than
  // written in altered form.
  ack.executable = "/opt/\xff/brightgate";
  EXPECT_EQ(write_acknowledgement_json(ack).error(), "path contains invalid UTF-8 characters");
}

TEST(UpdateAck, ReaderNeedsTheFourKeysOnceAndIgnoresOthers) {
  // Key order is free, the unknown key is skipped with its array, and a blank and a newline after
  // the object are allowed.
  auto ack = parse_acknowledgement(R"({"extra":[1],"pid":7,"executable":"/a/b","nonce":"n","version":1} )" "\n");
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(ack->pid, 7u);
  EXPECT_EQ(ack->executable, "/a/b");
  EXPECT_FALSE(parse_acknowledgement(R"({"version":1,"nonce":"n","pid":7})"));
  EXPECT_FALSE(parse_acknowledgement(R"({"version":1,"nonce":"n","pid":7,"pid":7,"executable":"/a"})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold; it must be refused, not
  // wrapped to 0.
  EXPECT_FALSE(parse_acknowledgement(R"({"version":1,"nonce":"n","pid":4294967296,"executable":"/a"})"));
  EXPECT_FALSE(parse_acknowledgement(R"({"version":1,"nonce":"n","pid":7,"executable":"/a"} x)"));
  // A record cut off in the middle of a key is refused, so a half-written file does not pass as an
  // acknowledgement.
  EXPECT_FALSE(parse_acknowledgement(R"({"version":1,"nonce":"n","pid":7,"exec)"));
}

// The writer as the launcher runs it: the fake launcher calls it for its own executable.
class AckWriter : public ::testing::Test {
 protected:
  // The launcher is copied into the temporary install folder because the handshake is judged
  // against the place of the running executable; started from its build folder, it would find no
  // attempt folder beside it.
  void SetUp() override {
    fs::create_directories(install());
    fs::copy_file(MIRVAL_FAKE_LAUNCHER, exe());
    fs::create_directories(attempt());
  }
  fs::path install() const { return dir / "install"; }
  fs::path exe() const { return install() / "brightgate"; }
  fs::path attempt() const { return install() / ".update-attempt-0123"; }

  // Runs the launcher with a hand-shake; gives its exit code and standard error.
  std::pair<int, std::string> run(const fs::path& handshake_file, const fs::path& program = {}) {
    const fs::path err = dir / "stderr";
    // The single quotes keep paths with blanks in one piece for the shell, so a path given here
    // must not hold a single quote itself. An empty program means the copy in the install folder.
    std::string command = "MIRVAL_FAKE_LAUNCHER_LIFETIME=0 MIRVAL_FAKE_LAUNCHER_LOG='" + (dir / "log").string() +
                          "' '" + (program.empty() ? exe() : program).string() + "' '--handshake-file=" +
                          handshake_file.string() + "' --handshake-nonce=0123456789ABCDEF0123456789abcdef 2>'" +
                          err.string() + "'";
    // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as
    // 256, and WEXITSTATUS turns it back into 1.
    int status = std::system(command.c_str());
    return {WEXITSTATUS(status), test::read_file(err)};
  }

  std::string logged_pid() {
    std::string log = test::read_file(dir / "log");
    // Takes the last entry in the log and skips the four characters of the marker; from "pid=77 "
    // the result is "77".
    auto start = log.rfind("pid=") + 4;
    return log.substr(start, log.find(' ', start) - start);
  }

  test::TempDir dir;
};

TEST_F(AckWriter, WritesItsOwnPidAndCanonicalExecutable) {
  auto [code, err] = run(attempt() / "ready.json");
  ASSERT_EQ(code, 0) << err;
  // The launcher is a child of the shell, so its pid is unknown here and is taken from the
  // launcher's own log.
  EXPECT_EQ(test::read_file(attempt() / "ready.json"),
            R"({"version":1,"nonce":"0123456789ABCDEF0123456789abcdef","pid":)" + logged_pid() +
                R"(,"executable":")" + exe().string() + R"("})");
}

TEST_F(AckWriter, RefusesHandshakesNotBesideItsExecutable) {
  const std::string refused = "Startup acknowledgement failed: Handshake directory is not beside this executable\n";
  EXPECT_EQ(run(attempt() / "Ready.json"), std::pair(1, refused));
  // The folder really exists, so the refusal comes from the capital letter in its name and not
  // from a missing folder, which gives a different text.
  fs::create_directories(install() / ".Update-attempt-0123");
  EXPECT_EQ(run(install() / ".Update-attempt-0123" / "ready.json"), std::pair(1, refused));
  // The name has the right prefix, but the parent is not the install folder.
  fs::create_directories(dir / ".update-attempt-elsewhere");
  EXPECT_EQ(run(dir / ".update-attempt-elsewhere" / "ready.json"), std::pair(1, refused));
  // A link beside this launcher that leads to an attempt folder beside another copy.
  fs::create_directories(dir / "other" / ".update-attempt-1");
  // The link passes by name and by place, so the refusal depends on resolving it to the real
  // folder before comparing parents.
  fs::create_directory_symlink(dir / "other" / ".update-attempt-1", install() / ".update-attempt-link");
  EXPECT_EQ(run(install() / ".update-attempt-link" / "ready.json"), std::pair(1, refused));
  EXPECT_FALSE(fs::exists(dir / "other" / ".update-attempt-1" / "ready.json"));
}

TEST_F(AckWriter, ReportsMissingFoldersAndExistingFiles) {
  auto missing = run(install() / ".update-attempt-gone" / "ready.json");
  EXPECT_EQ(missing, std::pair(1, std::string("Startup acknowledgement failed: No such file or directory (os error 2)\n")));
  // A plain file name has no folder part, which gets its own message before the
  // beside-the-executable rule matters.
  auto bare = run("ready.json");
  EXPECT_EQ(bare, std::pair(1, std::string("Startup acknowledgement failed: Missing attempt directory\n")));
  // An existing file must survive: the launcher fails with error 17, and the old bytes are
  // compared afterwards to show that it neither truncated nor replaced them.
  test::write_file(attempt() / "ready.json", "stale");
  auto exists = run(attempt() / "ready.json");
  EXPECT_EQ(exists, std::pair(1, std::string("Startup acknowledgement failed: File exists (os error 17)\n")));
  EXPECT_EQ(test::read_file(attempt() / "ready.json"), "stale");
}

}  // namespace
}  // namespace mirval
