#include "core/install/installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/file_system.h"
#include "support/file_hashes.h"
#include "support/folder_swap.h"
#include "support/event_limit.h"
#include "support/temp_dir.h"

namespace mirval::install {
namespace {

namespace fs = std::filesystem;

FileEntry entry_for(const std::string& path, std::string_view content) {
  FileEntry entry;
  entry.path = path;
  entry.hash = test::hash_of(content);
  entry.original_size = content.size();
  return entry;
}

// Names in `folder` that the installer would leave behind on failure.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(".mirval-")) names.push_back(item.path().filename());
  }
  return names;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(client / "system/l2.exe", "old game");
    fs::create_directories(staging);
  }
  fs::path stage(std::string_view content) {
    test::write_file(staging / "0.verified", content);
    return staging / "0.verified";
  }

  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path staging = dir / "staging";
  std::atomic<bool> cancel{false};
};

TEST_F(Installer, ReplacesTheTargetAndCreatesMissingFolders) {
  EXPECT_TRUE(install_file(client, stage("new game"), entry_for("system/l2.exe", "new game"), cancel));
  EXPECT_EQ(test::read_file(client / "system/l2.exe"), "new game");
  EXPECT_TRUE(install_file(client, stage(""), entry_for("maps\\deep/empty.unr", ""), cancel));
  EXPECT_EQ(fs::file_size(client / "maps/deep/empty.unr"), 0u);
  EXPECT_TRUE(temporaries(client / "system").empty());
}

// A program Windows would run is created runnable, also in place of an older copy without
// the right; everything else keeps the plain file mode.
TEST_F(Installer, ProgramsAreCreatedRunnable) {
  fs::permissions(client / "system/l2.exe", fs::perms::owner_read | fs::perms::owner_write);
  const ::mode_t umask = ::umask(0);
  ::umask(umask);
  const struct {
    const char* path;
    unsigned mode;
  } cases[] = {
      {"system/l2.exe", 0755}, {"system/Tool.EXE", 0755}, {"system/x.eXe", 0755},
      {"system/l2.exe.bak", 0644}, {"system/exe", 0644}, {"system/l2exe", 0644}, {"system/Engine.dll", 0644},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installed_file_mode(c.path), c.mode) << c.path;
    ASSERT_TRUE(install_file(client, stage("bytes"), entry_for(c.path, "bytes"), cancel)) << c.path;
    const auto perms = static_cast<unsigned>(fs::status(client / c.path).permissions()) & 0777;
    EXPECT_EQ(perms, c.mode & ~umask) << c.path;
  }
}

TEST_F(Installer, RefusesAStagedFileThatIsNotTheEntrysContent) {
  const std::string good = "new game bytes";
  std::string flipped = good;
  flipped[3] ^= 1;
  const struct {
    std::string staged;
    std::string expected;
  } cases[] = {
      {good + "!", "Превышен размер staging"},
      {good.substr(0, good.size() - 1), "Повреждён подготовленный файл"},
      {flipped, "Повреждён подготовленный файл"},
  };
  for (const auto& c : cases) {
    auto result = install_file(client, stage(c.staged), entry_for("system/l2.exe", good), cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(test::read_file(client / "system/l2.exe"), "old game");
    EXPECT_TRUE(temporaries(client / "system").empty());
  }
}

TEST_F(Installer, RefusalsBeforeAnythingIsWritten) {
  FileEntry no_hash = entry_for("system/new.dll", "x");
  no_hash.hash.clear();
  EXPECT_EQ(install_file(client, stage("x"), no_hash, cancel).error(), "Установка без SHA-256 запрещена");
  EXPECT_FALSE(fs::exists(client / "system/new.dll"));

  cancel = true;
  EXPECT_EQ(install_file(client, stage("x"), entry_for("system/new.dll", "x"), cancel).error(), "Установка отменена");
  cancel = false;

  EXPECT_EQ(install_file(client, stage("x"), entry_for("../escape", "x"), cancel).error(), "Unsafe path component");
}

TEST_F(Installer, NeverOverwritesAUserFile) {
  EXPECT_TRUE(install_file(client, stage("defaults"), entry_for("system/Option.ini", "defaults"), cancel));
  EXPECT_EQ(test::read_file(client / "system/Option.ini"), "defaults");

  test::write_file(client / "system/user.ini", "the player's");
  EXPECT_EQ(install_file(client, stage("defaults"), entry_for("system/user.ini", "defaults"), cancel).error(),
            "Пользовательский файл появился после проверки; повторите проверку");
  FileEntry existence_only = entry_for("system/l2.exe", "new");
  existence_only.existence_only = true;
  EXPECT_EQ(install_file(client, stage("new"), existence_only, cancel).error(),
            "Пользовательский файл появился после проверки; повторите проверку");
  EXPECT_EQ(test::read_file(client / "system/user.ini"), "the player's");
  EXPECT_EQ(test::read_file(client / "system/l2.exe"), "old game");
}

TEST_F(Installer, RefusesALinkOnTheWay) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", client / "maps");
  EXPECT_EQ(install_file(client, stage("x"), entry_for("maps/a.unr", "x"), cancel).error(),
            "Запрещён reparse point: " + (client / "maps").string());
  fs::create_directory_symlink(client, dir / "client-link");
  EXPECT_EQ(install_file(dir / "client-link", stage("x"), entry_for("system/a", "x"), cancel).error(),
            "Запрещён reparse point: " + (dir / "client-link").string());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Another program swaps a folder on the way for a link to an outside folder at the instant
// between the last examination and the act: before the temporary file is created, and
// before it is moved onto the target. The swapped folder is the target's own, which the
// installer holds, or one above it, which is not held while the copy is made and is found
// when the way is walked again. Either way the outside folder is never touched, the link is
// reported, and once the link is gone the next install completes.
TEST_F(Installer, AFolderSwappedForALinkBetweenCheckAndActNeverLeadsOutside) {
  const struct {
    const char* swapped;  // the folder swapped, under the client folder
    const char* target;   // the file installed, under the client folder
  } ways[] = {{"system", "system/l2.exe"}, {"maps", "maps/deep/a.unr"}};
  for (const auto& way : ways) {
    for (const char* point : {"install-temporary", "install-rename"}) {
      SCOPED_TRACE(fmt::format("{} at {}", way.swapped, point));
      test::TempDir run;
      const fs::path root = run / "client";
      const fs::path outside = run / "outside";
      const fs::path below = fs::path(way.target).lexically_relative(way.swapped);
      test::write_file(root / way.target, "old");
      test::write_file(outside / below, "not the launcher's");
      const auto before = test::snapshot(outside);

      test::SwapAtRacePoint swap(point, root / way.swapped, root / ".aside", outside);
      auto result = install_file(root, stage("new"), entry_for(way.target, "new"), cancel);
      ASSERT_FALSE(result);
      ASSERT_TRUE(swap.swapped()) << result.error();
      EXPECT_EQ(result.error(), "Запрещён reparse point: " + (root / way.swapped).string());
      EXPECT_EQ(test::snapshot(outside), before);
      EXPECT_TRUE(temporaries((root / ".aside" / below).parent_path()).empty());

      swap.remove_link();
      EXPECT_TRUE(install_file(root, stage("new"), entry_for(way.target, "new"), cancel));
      EXPECT_EQ(test::read_file(root / way.target), "new");
      EXPECT_TRUE(temporaries((root / way.target).parent_path()).empty());
      EXPECT_EQ(test::snapshot(outside), before);
    }
  }
}

// Runs `work` in a child process whose soft limit of open files is `limit`, and gives what
// it returned (empty for success), or a word of what went wrong with the child.
std::string with_open_file_limit(rlim_t limit, const std::function<std::string()>& work) {
  int result[2];
  if (::pipe(result) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(result[0]);
    ::rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    limits.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(3);
    const std::string text = work();
    const bool written = ::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(result[1]);
  int status = 0;
  pid_t ended = 0;
  const auto give_up = std::chrono::steady_clock::now() + test::kEventLimit;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  if (ended == 0) return "the child did not end";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the child ended with status {}", status);
  return text;
}

// A batch holds one folder open per file while it waits for its commit, however deep its
// files lie: 64 files 16 folders deep install at the usual limit of 1024 open files, a
// batch shaped as the demo client's at 128; a limit too low for a batch is told in Russian
// words and leaves nothing behind.
TEST_F(Installer, ABatchFitsTheUsualLimitOfOpenFilesWhateverItsDepth) {
  std::vector<std::string> deep;
  std::vector<std::string> demo;
  for (int k = 0; k < 64; ++k) {
    std::string path = fmt::format("deep_{:02}", k);
    for (int level = 1; level < 16; ++level) path += fmt::format("/level_{:02}", level);
    deep.push_back(path + "/file.bin");
    demo.push_back(k < 8 ? fmt::format("system/data_{:03}.dat", k)
                         : fmt::format("textures/set_{:02}/tex_{:03}.utx", (k - 8) / 5, k - 8));
  }
  const struct {
    const char* name;
    const std::vector<std::string>& paths;
    rlim_t limit;
    std::string failure;
  } cases[] = {
      {"16 deep at 1024", deep, 1024, ""},
      {"demo-shaped at 128", demo, 128, ""},
      {"16 deep at 48", deep, 48, "Слишком много открытых файлов (os error 24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir run;
    const fs::path root = run / "client";
    fs::create_directories(root);
    for (std::size_t k = 0; k < c.paths.size(); ++k) test::write_file(run / fmt::format("{}.verified", k), c.paths[k]);
    const std::string failure = with_open_file_limit(c.limit, [&] {
      InstallBatch batch;
      for (std::size_t k = 0; k < c.paths.size(); ++k) {
        auto added = batch.add(root, run / fmt::format("{}.verified", k), entry_for(c.paths[k], c.paths[k]), cancel);
        if (!added) return added.error();
      }
      auto committed = batch.commit(cancel);
      return committed.result ? std::string() : committed.result.error();
    });
    EXPECT_EQ(failure, c.failure);
    for (const std::string& path : c.paths) {
      if (c.failure.empty()) {
        EXPECT_EQ(test::read_file(root / path), path);
      } else if (fs::exists((root / path).parent_path())) {
        EXPECT_TRUE(temporaries((root / path).parent_path()).empty()) << path;
        EXPECT_FALSE(fs::exists(root / path)) << path;
      }
    }
  }
}

TEST_F(Installer, CancelDuringTheCopyStopsBeforeTheNextReadAndRemovesTheTemporary) {
  // A pipe as the staged file lets the test decide exactly when bytes arrive.
  const fs::path pipe = staging / "0.verified";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(pipe, std::ios::binary);
    out << std::string(1000, 'a') << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
    out << std::string(1000, 'b') << std::flush;
  });
  FileEntry big = entry_for("system/big.bin", std::string(1 << 20, 'x'));
  EXPECT_EQ(install_file(client, pipe, big, cancel).error(), "Установка отменена");
  writer.join();
  EXPECT_TRUE(temporaries(client / "system").empty());
  EXPECT_FALSE(fs::exists(client / "system/big.bin"));
}

TEST_F(Installer, RetriesABusyTargetOnTheSchedule) {
  platform::fault::inject(platform::fault::Op::Rename, EBUSY, 1, "l2.exe", 4);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(install_file(client, stage("new"), entry_for("system/l2.exe", "new"), cancel));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  EXPECT_EQ(test::read_file(client / "system/l2.exe"), "new");

  platform::fault::inject(platform::fault::Op::Rename, EBUSY, 1, "l2.exe", 5);
  auto failed = install_file(client, stage("newer"), entry_for("system/l2.exe", "newer"), cancel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Не удалось заменить файл (возможно, он занят игрой): Device or resource busy (os error 16)");
  EXPECT_EQ(test::read_file(client / "system/l2.exe"), "new");
  EXPECT_TRUE(temporaries(client / "system").empty());
  platform::fault::clear();
}

TEST(EnsureFreeSpace, ExactlyTheFreeSpaceIsEnough) {
  test::TempDir dir;
  // Another writer can change the free space between the two readings, so retry a little.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto free = platform::free_bytes(dir.path()).value();
    if (ensure_free_space(dir.path(), free) &&
        ensure_free_space(dir.path(), free + 1).error() ==
            fmt::format("Недостаточно места: требуется {}, доступно {} байт", free + 1, free)) {
      return;
    }
  }
  ADD_FAILURE() << "free space never matched the boundary";
}

}  // namespace
}  // namespace mirval::install
