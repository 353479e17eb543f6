#include "core/client_files/client_cleanup.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// All regular files and folders under `root`, as "/"-separated relative paths.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    found.insert(fs::relative(it->path(), root).generic_string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  return found;
}

// A small client folder with a manifest naming part of it.
struct ClientTree {
  ClientTree() {
    for (const char* path : {"system/l2.exe", "system/Engine.dll", "data/Maps/a.unr", "top.txt"}) file(path);
  }
  void file(const std::string& relative) { test::write_file(root / relative, "x"); }
  std::expected<CleanupCounts, std::string> run(bool complete = true) {
    entries.assign(1, FileEntry{});
    entries[0].path = "system/l2.exe";
    return cleanup_client_folder(root, ManifestScope{entries, known, complete}, cancel);
  }

  test::TempDir dir;
  fs::path root = dir / "client";
  std::vector<std::string> known = {"SYSTEM/L2.EXE", "system/engine.dll", "data/maps/A.unr"};
  std::vector<FileEntry> entries;
  std::atomic<bool> cancel{false};
};

class ClientCleanup : public ::testing::Test, public ClientTree {};

TEST_F(ClientCleanup, RemovesWhatTheManifestDoesNotNameAndKeepsThePlayersFiles) {
  for (const char* path : {
           // kept: named, user files and kept extensions below a referenced folder
           "system/user.ini", "system/Option.ini", "system/crash.LOG", "system/patch.part", "system/x.temp.zst",
           "data/thumbs.db",
           // kept: the player's top-level folders and files
           "Screenshots/shot.bmp", "TEMP/t", "logs/l.txt", ".hidden/h", "notes.txt",
           // kept: an older launcher's installation below a walked folder
           "data/old/MIRVAL Launcher.exe", "data/old/Uninstall MIRVAL Launcher.exe", "data/old/app.asar",
           // removed: unnamed files
           "system/stray.dll", "data/Maps/b.unr",
           // an unreferenced folder: extensions are not exempt there, names are
           "extra/a.log", "extra/deep/b.bin", "extra/deep/desktop.ini"}) {
    file(path);
  }
  fs::create_directories(root / "data/empty");
  auto counts = run();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->files, 4u);    // stray.dll, b.unr, a.log, b.bin
  EXPECT_EQ(counts->folders, 1u);  // data/empty; "extra" keeps desktop.ini
  EXPECT_EQ(tree(root), (std::set<std::string>{
                            ".hidden/", ".hidden/h", "Screenshots/", "Screenshots/shot.bmp", "TEMP/", "TEMP/t", "logs/",
                            "logs/l.txt", "notes.txt", "top.txt", "data/", "data/Maps/", "data/Maps/a.unr",
                            "data/old/", "data/old/MIRVAL Launcher.exe", "data/old/Uninstall MIRVAL Launcher.exe",
                            "data/old/app.asar", "data/thumbs.db", "extra/", "extra/deep/", "extra/deep/desktop.ini",
                            "system/", "system/l2.exe", "system/Engine.dll", "system/user.ini", "system/Option.ini",
                            "system/crash.LOG", "system/patch.part", "system/x.temp.zst"}));
}

TEST_F(ClientCleanup, RemovesAnUnreferencedFolderWholeDeepestFirst) {
  file("old/a/b/c.txt");
  file("old/d.txt");
  auto counts = run();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->files, 2u);
  EXPECT_EQ(counts->folders, 3u);
  EXPECT_FALSE(fs::exists(root / "old"));
}

TEST_F(ClientCleanup, RefusesAndPostpones) {
  struct Case {
    const char* name;
    std::function<void(ClientTree&)> arrange;
    bool complete;
    std::string expected;
  };
  const std::string skipped = "Очистка пропущена: нет полного безопасного манифеста";
  const Case cases[] = {
      {"incomplete manifest", [](ClientTree&) {}, false, skipped},
      {"no game in the manifest", [](ClientTree& t) { t.known = {"system/engine.dll"}; }, true, skipped},
      {"game is a folder",
       [](ClientTree& t) {
         fs::remove(t.root / "system/l2.exe");
         fs::create_directories(t.root / "system/l2.exe");
       },
       true, "Очистка пропущена: клиент игры не найден"},
      {"game missing", [](ClientTree& t) { fs::remove(t.root / "system/l2.exe"); }, true,
       "No such file or directory (os error 2)"},
      {"older launcher in the client folder",
       [](ClientTree& t) {
         t.file("MIRVAL Launcher.exe");
         t.file("Uninstall MIRVAL Launcher.exe");
       },
       true, "Очистка клиента отложена: в общей папке ещё установлен Electron"},
      {"unsafe manifest path", [](ClientTree& t) { t.known.push_back("data/../x"); }, true, "Unsafe path component"},
      {"name not UTF-8", [](ClientTree& t) { t.file("data/bad\xff"); }, true, "Имя файла не в UTF-8"},
      {"too deep",
       [](ClientTree& t) {
         std::string deep = "data";
         for (int i = 0; i < 128; ++i) deep += "/d";
         t.file(deep + "/f");
       },
       true, "Слишком глубокая папка клиента"},
  };
  for (const Case& c : cases) {
    ClientTree t;
    t.file("data/stray.bin");
    c.arrange(t);
    auto result = t.run(c.complete);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_TRUE(fs::exists(t.root / "data/stray.bin")) << c.name << ": nothing may be deleted";
  }
}

TEST_F(ClientCleanup, ALinkAnywhereEndsItWithNothingDeleted) {
  file("data/stray.bin");
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside/victim", "keep me");
  for (fs::path link : {root / "data/Maps/junction", root / "linked"}) {
    fs::create_directory_symlink(dir / "outside", link);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Путь содержит ссылку или reparse point: " + link.string());
    EXPECT_TRUE(fs::exists(root / "data/stray.bin"));
    EXPECT_TRUE(fs::exists(dir / "outside/victim"));
    fs::remove(link);
  }
}

TEST_F(ClientCleanup, CancelStopsBetweenDeletions) {
  for (int i = 0; i < 5; ++i) file("extra/f" + std::to_string(i));
  cancel = true;
  EXPECT_EQ(run().error(), "Очистка отменена");
  EXPECT_EQ(tree(root / "extra").size(), 5u);
}

}  // namespace
}  // namespace mirval
