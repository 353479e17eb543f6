#include "core/install/installer.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "core/client_files/safe_path.h"
#include "core/common/ascii_case.h"
#include "core/common/sha256.h"
#include "core/install/replace_file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/metadata.h"

namespace mirval::install {
namespace {

constexpr std::string_view kCancelled = "Установка отменена";
constexpr std::string_view kDamaged = "Повреждён подготовленный файл";
constexpr std::string_view kOversized = "Превышен размер staging";

std::atomic<std::uint64_t> temporary_counter{0};

std::string io_text(platform::IoError error) { return platform::io_error_text(std::move(error)); }

std::string reparse_text(const std::filesystem::path& path) { return fmt::format("Запрещён reparse point: {}", path.string()); }

// A link on the held way is refused as a reparse point; anything else is the I/O error.
std::string way_text(platform::HeldWay::Failure failure) {
  return failure.link ? reparse_text(failure.path) : io_text(std::move(failure.error));
}

std::expected<void, std::string> enough_space(platform::IoResult<std::uint64_t> free, std::uint64_t need) {
  if (!free) return std::unexpected(io_text(free.error()));
  if (*free < need) return std::unexpected(fmt::format("Недостаточно места: требуется {}, доступно {} байт", need, *free));
  return {};
}

// The target's name in its folder may be missing (the file is new), never a link.
std::expected<void, std::string> examine_target(const HeldTarget& target) {
  auto meta = target.way.examine(target.name);
  if (meta || (!meta.error().link && meta.error().error.kind == platform::ErrorKind::NotFound)) return {};
  return std::unexpected(way_text(meta.error()));
}

// The held folders are still on the way to the target and the target is not a link.
std::expected<void, std::string> still_on_the_way(const HeldTarget& target) {
  if (auto held = target.way.verify(); !held) return std::unexpected(way_text(held.error()));
  return examine_target(target);
}

}  // namespace

unsigned installed_file_mode(std::string_view relative_path) {
  constexpr std::string_view kProgram = ".exe";
  const bool program = relative_path.size() >= kProgram.size() &&
                       equal_ignore_ascii_case(relative_path.substr(relative_path.size() - kProgram.size()), kProgram);
  return program ? 0755 : 0644;
}

std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path, std::uint64_t need) {
  return enough_space(platform::free_bytes(path), need);
}

std::expected<void, std::string> ensure_free_space(const platform::Directory& folder, std::uint64_t need) {
  return enough_space(folder.free_bytes(), need);
}

std::expected<void, std::string> reject_reparse_target(const std::filesystem::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (!meta) return std::unexpected(io_text(meta.error()));
  if (meta->is_reparse_point()) return std::unexpected(reparse_text(path));
  return {};
}

std::expected<HeldTarget, std::string> hold_install_target(const std::filesystem::path& root,
                                                           std::string_view relative) {
  auto safe = sanitize_rel_path(relative);
  if (!safe) return std::unexpected(safe.error());
  if (auto guard = reject_reparse_target(root); !guard) return std::unexpected(guard.error());
  auto way = platform::HeldWay::open(root);
  if (!way) return std::unexpected(way_text(way.error()));
  std::string_view rest = *safe;
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    if (auto down = way->descend(rest.substr(0, slash), true); !down) return std::unexpected(way_text(down.error()));
    rest.remove_prefix(slash + 1);
  }
  // A prepared file waits for its batch's commit with this way: only the target's own folder
  // stays open, so a batch costs one descriptor per file however deep its files lie.
  way->hold_deepest_only();
  HeldTarget target{std::move(*way), std::string(rest), {}};
  target.path = target.way.folder().path() / target.name;
  if (auto examined = examine_target(target); !examined) return std::unexpected(examined.error());
  return target;
}

std::expected<std::filesystem::path, std::string> check_install_target(const std::filesystem::path& root,
                                                                        std::string_view relative) {
  auto target = hold_install_target(root, relative);
  if (!target) return std::unexpected(target.error());
  return target->path;
}

std::unique_ptr<std::byte[]> make_copy_buffer() { return std::make_unique_for_overwrite<std::byte[]>(kCopyBuffer); }

bool is_damaged_staged_copy(std::string_view failure) { return failure == kDamaged || failure == kOversized; }

std::expected<void, std::string> copy_prepared_file(const std::filesystem::path& staged,
                                                    const std::atomic<bool>& cancel, const FileEntry& entry,
                                                    platform::File& destination, std::span<std::byte> buffer) {
  auto source = platform::File::open_read(staged);
  if (!source) return std::unexpected(io_text(source.error()));
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) return std::unexpected(std::string(kCancelled));
    auto n = source->read(buffer);
    if (!n) return std::unexpected(io_text(n.error()));
    if (*n == 0) break;
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, std::uint64_t{*n}, &next)) return std::unexpected(std::string("Переполнение размера"));
    if (next > entry.original_size) return std::unexpected(std::string(kOversized));
    std::span<const std::byte> chunk(buffer.data(), *n);
    if (auto written = destination.write_all(chunk); !written) return std::unexpected(io_text(written.error()));
    digest.update(chunk);
    total = next;
  }
  if (total != entry.original_size || FileHash(digest.finish()) != entry.hash) return std::unexpected(std::string(kDamaged));
  return {};
}

std::expected<void, std::string> commit_installed_file(const std::atomic<bool>& cancel, const HeldTarget& target,
                                                       bool user_file, std::string_view temporary) {
  if (cancel.load()) return std::unexpected(std::string(kCancelled));
  // Nothing may have turned into a link on the way while the file was being copied.
  if (auto way = still_on_the_way(target); !way) return way;
  platform::fault::race_point("install-rename");
  // A user file is only ever created, never replaced. The folder is flushed by the caller,
  // once for all the files moved into it.
  if (auto moved = move_file_in(target.way.folder(), temporary, target.name, !user_file); !moved) return moved;
  // The move stayed in the held folder whatever happened to the names; a folder swapped for
  // a link at that very instant is still reported.
  return still_on_the_way(target);
}

std::expected<void, std::string> install_file(const std::filesystem::path& client_folder,
                                              const std::filesystem::path& staged, const FileEntry& entry,
                                              const std::atomic<bool>& cancel) {
  InstallBatch batch;
  if (auto added = batch.add(client_folder, staged, entry, cancel); !added) return added;
  return batch.commit(cancel).result;
}

PreparedFile::PreparedFile(HeldTarget target, std::string temporary, bool user_file, std::uint64_t size)
    : target_(std::move(target)), temporary_(std::move(temporary)), user_file_(user_file), size_(size) {}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      user_file_(other.user_file_),
      size_(other.size_) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    remove_temporary();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    user_file_ = other.user_file_;
    size_ = other.size_;
  }
  return *this;
}

PreparedFile::~PreparedFile() { remove_temporary(); }

void PreparedFile::remove_temporary() {
  if (!temporary_.empty()) (void)target_.way.folder().remove_file(temporary_);
  temporary_.clear();
}

std::expected<PreparedFile, std::string> prepare_install(const std::filesystem::path& client_folder,
                                                         const std::filesystem::path& staged, const FileEntry& entry,
                                                         const std::atomic<bool>& cancel, std::span<std::byte> buffer,
                                                         std::uint64_t others) {
  if (cancel.load()) return std::unexpected(std::string(kCancelled));
  if (entry.hash.empty()) return std::unexpected(std::string("Установка без SHA-256 запрещена"));
  if (auto guard = reject_reparse_target(client_folder); !guard) return std::unexpected(guard.error());
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(io_text(canonical.error()));
  auto target = hold_install_target(*canonical, entry.path);
  if (!target) return std::unexpected(target.error());
  const platform::Directory& folder = target->way.folder();
  const bool user_file = entry.existence_only || is_user_file(entry.path);
  if (user_file && folder.entry_target_metadata(target->name)) {
    return std::unexpected(std::string("Пользовательский файл появился после проверки; повторите проверку"));
  }
  if (!target->path.has_parent_path()) return std::unexpected(std::string("Нет родительской папки"));
  std::uint64_t need = 0;
  if (__builtin_add_overflow(entry.original_size, kInstallMargin, &need) || __builtin_add_overflow(need, others, &need)) {
    need = std::numeric_limits<std::uint64_t>::max();
  }
  if (auto space = ensure_free_space(folder, need); !space) return std::unexpected(space.error());

  std::string temporary = fmt::format(".mirval-{}-{}.new", ::getpid(), temporary_counter.fetch_add(1));
  platform::fault::race_point("install-temporary");
  // Created in the held folder and never through a link, whatever its path leads to now.
  auto file = folder.create_file_new(temporary, installed_file_mode(entry.path));
  if (!file) return std::unexpected(io_text(file.error()));
  // From here on the temporary file goes with the object unless it is moved into place.
  PreparedFile prepared(std::move(*target), std::move(temporary), user_file, entry.original_size);
  auto copied = copy_prepared_file(staged, cancel, entry, *file, buffer);
  file->close();
  if (!copied) return std::unexpected(copied.error());
  return prepared;
}

std::expected<void, std::string> InstallBatch::add(const std::filesystem::path& client_folder,
                                                   const std::filesystem::path& staged, const FileEntry& entry,
                                                   const std::atomic<bool>& cancel) {
  auto buffer = make_copy_buffer();
  auto prepared = prepare_install(client_folder, staged, entry, cancel, std::span(buffer.get(), kCopyBuffer));
  if (!prepared) return std::unexpected(prepared.error());
  add(std::move(*prepared));
  return {};
}

void InstallBatch::add(PreparedFile file) {
  bytes_ += file.size();
  files_.push_back(std::move(file));
}

InstallBatch::Committed InstallBatch::commit(const std::atomic<bool>& cancel) {
  if (files_.empty()) return {};
  auto flushed = flush_copies();
  if (!flushed) return move_flushed(cancel, std::unexpected(std::move(flushed.error())));
  return move_flushed(cancel, {});
}

std::expected<std::vector<std::uint64_t>, std::string> InstallBatch::flush_copies() {
  // Every temporary file lies below the client folder: one flush per volume among them
  // makes all their data durable before any of them is moved.
  std::vector<std::uint64_t> volumes;
  for (const PreparedFile& file : files_) {
    const platform::Directory& folder = file.target().way.folder();
    auto meta = folder.metadata();
    if (!meta) return std::unexpected(io_text(meta.error()));
    if (std::find(volumes.begin(), volumes.end(), meta->device) != volumes.end()) continue;
    if (auto flushed = folder.flush_volume(); !flushed) return std::unexpected(io_text(flushed.error()));
    volumes.push_back(meta->device);
  }
  platform::fault::kill_point("install-copies-flushed");
  return volumes;
}

InstallBatch::Committed InstallBatch::move_flushed(const std::atomic<bool>& cancel,
                                                   std::expected<void, std::string> copies_flushed) {
  Committed committed{0, std::move(copies_flushed)};
  if (files_.empty()) return committed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> folders;  // device and inode of each folder flushed
  std::size_t moved = 0;
  for (; committed.result && moved < files_.size(); ++moved) {
    PreparedFile& file = files_[moved];
    committed.result = commit_installed_file(cancel, file.target(), file.user_file(), file.temporary());
    if (!committed.result) break;
    // Whatever was moved no longer has its temporary name.
    file.moved();
    platform::fault::kill_point("install-file-moved");
  }
  // The folders of the files moved, each flushed once, also when a later move failed.
  for (std::size_t i = 0; i < moved; ++i) {
    const platform::Directory& folder = files_[i].target().way.folder();
    auto meta = folder.metadata();
    std::expected<void, std::string> flushed;
    if (!meta) {
      flushed = std::unexpected(io_text(meta.error()));
    } else if (std::find(folders.begin(), folders.end(), std::pair(meta->device, meta->inode)) != folders.end()) {
      continue;
    } else if (auto done = folder.flush(); !done) {
      flushed = std::unexpected(io_text(done.error()));
    } else {
      folders.emplace_back(meta->device, meta->inode);
    }
    if (!flushed) {
      // A move that may not be durable is not reported as done.
      if (committed.result) committed.result = std::move(flushed);
      moved = 0;
      break;
    }
  }
  platform::fault::kill_point("install-folders-flushed");
  committed.moved = committed.result ? files_.size() : moved;
  // The temporary files never moved are removed with their entries.
  files_.clear();
  bytes_ = 0;
  return committed;
}

}  // namespace mirval::install
