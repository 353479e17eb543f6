#include "core/install/installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/file_system.h"
#include "support/file_hashes.h"
#include "support/folder_swap.h"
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

// Another program swaps the target's folder for a link to an outside folder at the instant
// between the last examination and the act: before the temporary file is created, and
// before it is moved onto the target. The installer acts only in the folder it holds, so
// the outside folder is never touched, the link is reported, and once the link is gone the
// next install completes.
TEST_F(Installer, AFolderSwappedForALinkBetweenCheckAndActNeverLeadsOutside) {
  for (const char* point : {"install-temporary", "install-rename"}) {
    SCOPED_TRACE(point);
    test::TempDir run;
    const fs::path root = run / "client";
    const fs::path outside = run / "outside";
    test::write_file(root / "system/l2.exe", "old game");
    test::write_file(outside / "l2.exe", "not the launcher's");
    const auto before = test::snapshot(outside);

    test::SwapAtRacePoint swap(point, root / "system", root / ".aside", outside);
    auto result = install_file(root, stage("new game"), entry_for("system/l2.exe", "new game"), cancel);
    ASSERT_FALSE(result);
    ASSERT_TRUE(swap.swapped()) << result.error();
    EXPECT_EQ(result.error(), "Запрещён reparse point: " + (root / "system").string());
    EXPECT_EQ(test::snapshot(outside), before);
    EXPECT_TRUE(temporaries(root / ".aside").empty());

    swap.remove_link();
    EXPECT_TRUE(install_file(root, stage("new game"), entry_for("system/l2.exe", "new game"), cancel));
    EXPECT_EQ(test::read_file(root / "system/l2.exe"), "new game");
    EXPECT_TRUE(temporaries(root / "system").empty());
    EXPECT_EQ(test::snapshot(outside), before);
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
