#include "core/client_files/client_cleanup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "support/folder_swap.h"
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

// Puts a node of another kind than a regular file at the game program's name.
void replace_game_with(ClientTree& t, const std::function<int(const char*)>& make) {
  const fs::path game = t.root / "system/l2.exe";
  fs::remove(game);
  ASSERT_EQ(make(game.c_str()), 0) << game << ": " << std::strerror(errno);
}

// A Unix socket bound at `path`: the node stays after the descriptor closes.
int bind_socket(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return errno = ENAMETOOLONG, -1;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  return bound;
}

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
      // Any node that is not a regular file is not the game: a pipe, a socket, a device.
      {"game is a pipe", [](ClientTree& t) { replace_game_with(t, [](const char* p) { return ::mkfifo(p, 0600); }); },
       true, "Очистка пропущена: клиент игры не найден"},
      {"game is a socket", [](ClientTree& t) { replace_game_with(t, bind_socket); }, true,
       "Очистка пропущена: клиент игры не найден"},
      {"game is a device",
       [](ClientTree& t) {
         replace_game_with(t, [](const char* p) { return ::mknod(p, S_IFCHR | 0600, ::makedev(1, 3)); });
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
  // The game program itself as a link to a file is refused as a link, not taken for the game.
  for (const auto& [link, target] : {std::pair{root / "data/Maps/junction", dir / "outside"},
                                     std::pair{root / "linked", dir / "outside"},
                                     std::pair{root / "system/l2.exe", dir / "outside/victim"}}) {
    fs::remove(link);
    fs::create_symlink(target, link);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Путь содержит ссылку или reparse point: " + link.string());
    EXPECT_TRUE(fs::exists(root / "data/stray.bin"));
    EXPECT_TRUE(fs::exists(dir / "outside/victim"));
    fs::remove(link);
  }
}

// Another program swaps a folder for a link to an outside folder holding the same names at
// the instant between the examination and a deletion: of a file, or of an emptied folder.
// The deletion stays in the folder held open, nothing outside is touched, the clean-up
// stops with the link text, and once the link is gone the next run finishes the work.
TEST_F(ClientCleanup, AFolderSwappedForALinkBeforeADeletionNeverLeadsOutside) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string swapped;
  } cases[] = {
      {"file in a top-level folder", {"extra/f1", "extra/f2"}, {}, "extra"},
      {"file two folders down", {"extra/deep/f1", "extra/deep/f2"}, {}, "extra/deep"},
      {"empty folder", {}, {"extra/empty"}, "extra"},
      {"the empty folder itself", {}, {"extra/empty"}, "extra/empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTree t;
    for (const std::string& path : c.files) t.file(path);
    for (const std::string& path : c.folders) fs::create_directories(t.root / path);
    const fs::path outside = t.dir / "outside";
    for (const std::string& path : c.files) test::write_file(outside / fs::path(path).filename(), "not the client's");
    for (const std::string& path : c.folders) fs::create_directories(outside / fs::path(path).filename());
    const auto before = test::snapshot(outside);

    test::SwapAtRacePoint swap("cleanup-delete", t.root / c.swapped, t.root / ".aside", outside);
    auto result = t.run();
    ASSERT_TRUE(swap.swapped());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Путь содержит ссылку или reparse point: " + (t.root / c.swapped).string());
    EXPECT_EQ(test::snapshot(outside), before);

    swap.remove_link();
    auto next = t.run();
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(fs::exists(t.root / "extra"));
    EXPECT_EQ(test::snapshot(outside), before);
  }
}

TEST_F(ClientCleanup, CancelStopsBetweenDeletionsAndKeepsWhatWasRemoved) {
  for (int i = 0; i < 5; ++i) file("extra/f" + std::to_string(i));
  test_hooks::set_before_cleanup_deletion([&](std::uint64_t removed) {
    if (removed == 2) cancel = true;
  });
  EXPECT_EQ(run().error(), "Очистка отменена");
  test_hooks::set_before_cleanup_deletion({});
  EXPECT_EQ(tree(root / "extra").size(), 3u);  // two were removed before the cancel was seen

  cancel = true;  // raised before the walk: nothing is collected or removed
  EXPECT_EQ(run().error(), "Очистка отменена");
  EXPECT_EQ(tree(root / "extra").size(), 3u);
}

}  // namespace
}  // namespace mirval
