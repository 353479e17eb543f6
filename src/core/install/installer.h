#pragma once

// Puts one verified staged file into the client folder so that the target is either the
// old file or the complete new one, never a mixture. The staged file is read again and its
// size and SHA-256 proven while it is copied; links are refused on the whole way from the
// client folder to the target, once before the copy and once right before the final move.
// Everything is done through the target's folder held open, never by path, and each check
// walks the way again from the client folder without following a link: a folder swapped for
// a link after it was examined cannot make the installer create, change or delete anything
// outside the client folder.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace mirval::install {

inline constexpr std::uint64_t kInstallMargin = 64ull << 20;

// Fails unless the volume holding `path` has at least `need` bytes free.
std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path, std::uint64_t need);

// The same for the volume of a held folder.
std::expected<void, std::string> ensure_free_space(const platform::Directory& folder, std::uint64_t need);

// Fails when the path is a link or cannot be examined.
std::expected<void, std::string> reject_reparse_target(const std::filesystem::path& path);

// An install target: the folder that holds it held open, and the folders from the client
// folder down to it known by name and identity, opened again one by one for each check.
struct HeldTarget {
  platform::HeldWay way;       // the deepest folder, the only one held open, holds the target
  std::string name;            // the target's name in that folder
  std::filesystem::path path;  // the target's full path, for messages
};

// The target of `relative` under `root`: every existing component is examined and every
// missing folder created, one level at a time, each opened below the one before without
// following a link. Only the target's own folder stays open afterwards.
std::expected<HeldTarget, std::string> hold_install_target(const std::filesystem::path& root,
                                                           std::string_view relative);
std::expected<std::filesystem::path, std::string> check_install_target(const std::filesystem::path& root,
                                                                        std::string_view relative);

// The permission bits a client file is created with on POSIX (the process's umask applies):
// a name ending in ".exe" (ASCII case ignored) is a program Windows would run, so it is
// created runnable (0755); every other file 0644.
unsigned installed_file_mode(std::string_view relative_path);

// Installs the staged file as the entry's path under the client folder.
std::expected<void, std::string> install_file(const std::filesystem::path& client_folder,
                                              const std::filesystem::path& staged, const FileEntry& entry,
                                              const std::atomic<bool>& cancel);

// A file made ready for its move: every examination of `install_file` up to the move done,
// and its copy in a temporary file beside the target with its size and digest proven. The
// temporary file is removed when the object goes without having been moved.
class PreparedFile {
 public:
  PreparedFile(HeldTarget target, std::string temporary, bool user_file, std::uint64_t size);
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  const HeldTarget& target() const { return target_; }
  const std::string& temporary() const { return temporary_; }
  bool user_file() const { return user_file_; }
  std::uint64_t size() const { return size_; }
  // The temporary file has been moved onto the target: nothing is left to remove.
  void moved() { temporary_.clear(); }

 private:
  void remove_temporary();

  HeldTarget target_;
  std::string temporary_;
  bool user_file_ = false;
  std::uint64_t size_ = 0;
};

// The copy buffer of one thread, reused from one file to the next.
inline constexpr std::size_t kCopyBuffer = 1 << 20;
std::unique_ptr<std::byte[]> make_copy_buffer();

// Does for one file what `install_file` does up to the move. Files may be prepared on
// several threads at once, each with its own buffer of `kCopyBuffer` bytes; `others` is what
// the copies made beside it are still to write, which its room check counts as needed too.
std::expected<PreparedFile, std::string> prepare_install(const std::filesystem::path& client_folder,
                                                         const std::filesystem::path& staged, const FileEntry& entry,
                                                         const std::atomic<bool>& cancel, std::span<std::byte> buffer,
                                                         std::uint64_t others = 0);

// The copy's failures that tell the staged file is not the entry's content (too long, too
// short or another digest): another download of it can mend them.
bool is_damaged_staged_copy(std::string_view failure);

// Installs several files with shared flushes. `add` does for one file what `install_file`
// does up to the move (see `prepare_install`). `commit` then makes the data of every
// temporary file durable in one flush of their volume, moves each onto its target in the
// order added, and flushes each folder that changed once. So for every file the order of a
// single install still holds (its data durable before its move, its move durable before
// `commit` returns), while a batch of n files costs one data flush and one per folder
// instead of 2n. Temporary files that were never moved are removed when the batch ends.
class InstallBatch {
 public:
  InstallBatch() = default;
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;

  std::expected<void, std::string> add(const std::filesystem::path& client_folder, const std::filesystem::path& staged,
                                       const FileEntry& entry, const std::atomic<bool>& cancel);
  // Adds a file prepared beforehand.
  void add(PreparedFile file);

  struct Committed {
    std::size_t moved = 0;                    // files moved onto their targets, from the first added on
    std::expected<void, std::string> result;  // the first failure, which ended the commit
  };
  // Flushes, moves and flushes as above; the batch is empty afterwards. After a failure the
  // files moved before it are in place and durable, the rest of the batch is dropped.
  Committed commit(const std::atomic<bool>& cancel);

  // `commit` in its two steps, for a caller that makes its own records durable between
  // them. The first flushes the volumes of the temporary files and gives their device
  // numbers: whatever else was written on those volumes before is durable with them.
  std::expected<std::vector<std::uint64_t>, std::string> flush_copies();
  // The second moves and flushes the folders; after a failure of the first it only drops
  // the batch.
  Committed move_flushed(const std::atomic<bool>& cancel, std::expected<void, std::string> copies_flushed);

  std::size_t size() const { return files_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<PreparedFile> files_;
  std::uint64_t bytes_ = 0;
};

// Copies the staged file into `destination` through `buffer`, proving its size and digest
// on the way. The caller flushes it.
std::expected<void, std::string> copy_prepared_file(const std::filesystem::path& staged,
                                                    const std::atomic<bool>& cancel, const FileEntry& entry,
                                                    platform::File& destination, std::span<std::byte> buffer);

// The last examination of the way to the target and the move of the temporary file (a name
// in the target's held folder) onto it. The way is examined once more after the move, so a
// folder swapped for a link at the last instant is reported even though the move stayed in
// the held folder.
std::expected<void, std::string> commit_installed_file(const std::atomic<bool>& cancel, const HeldTarget& target,
                                                       bool user_file, std::string_view temporary);

}  // namespace mirval::install
