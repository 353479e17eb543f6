#include "core/install/installer.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <memory>

#include "core/client_files/safe_path.h"
#include "core/common/sha256.h"
#include "core/install/replace_file.h"
#include "platform/file_system.h"
#include "platform/metadata.h"

namespace mirval::install {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::string_view kCancelled = "Установка отменена";

std::atomic<std::uint64_t> temporary_counter{0};

std::string io_text(platform::IoError error) { return platform::io_error_text(std::move(error)); }

}  // namespace

std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path, std::uint64_t need) {
  auto free = platform::free_bytes(path);
  if (!free) return std::unexpected(io_text(free.error()));
  if (*free < need) return std::unexpected(fmt::format("Недостаточно места: требуется {}, доступно {} байт", need, *free));
  return {};
}

std::expected<void, std::string> reject_reparse_target(const std::filesystem::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (!meta) return std::unexpected(io_text(meta.error()));
  if (meta->is_reparse_point()) return std::unexpected(fmt::format("Запрещён reparse point: {}", path.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> check_install_target(const std::filesystem::path& root,
                                                                        std::string_view relative) {
  auto safe = sanitize_rel_path(relative);
  if (!safe) return std::unexpected(safe.error());
  if (auto guard = reject_reparse_target(root); !guard) return std::unexpected(guard.error());
  std::filesystem::path path = root;
  std::string_view rest = *safe;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    path /= std::string(rest.substr(0, slash));
    auto meta = platform::symlink_metadata(path);
    if (meta) {
      if (auto guard = reject_reparse_target(path); !guard) return std::unexpected(guard.error());
    } else if (meta.error().kind != platform::ErrorKind::NotFound) {
      return std::unexpected(io_text(meta.error()));
    } else if (!last) {
      if (auto made = platform::create_dir(path, false); !made) return std::unexpected(io_text(made.error()));
      if (auto guard = reject_reparse_target(path); !guard) return std::unexpected(guard.error());
    }
    if (last) return path;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<void, std::string> copy_prepared_file(const std::filesystem::path& staged,
                                                    const std::atomic<bool>& cancel, const FileEntry& entry,
                                                    platform::File& destination) {
  auto source = platform::File::open_read(staged);
  if (!source) return std::unexpected(io_text(source.error()));
  Sha256 digest;
  std::uint64_t total = 0;
  auto buffer = std::make_unique<std::byte[]>(kCopyBuffer);
  for (;;) {
    if (cancel.load()) return std::unexpected(std::string(kCancelled));
    auto n = source->read(std::span(buffer.get(), kCopyBuffer));
    if (!n) return std::unexpected(io_text(n.error()));
    if (*n == 0) break;
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, std::uint64_t{*n}, &next)) return std::unexpected(std::string("Переполнение размера"));
    if (next > entry.original_size) return std::unexpected(std::string("Превышен размер staging"));
    std::span<const std::byte> chunk(buffer.get(), *n);
    if (auto written = destination.write_all(chunk); !written) return std::unexpected(io_text(written.error()));
    digest.update(chunk);
    total = next;
  }
  if (total != entry.original_size || to_hex(digest.finish()) != entry.hash) {
    return std::unexpected(std::string("Повреждён подготовленный файл"));
  }
  if (auto flushed = destination.flush(); !flushed) return std::unexpected(io_text(flushed.error()));
  return {};
}

std::expected<void, std::string> commit_installed_file(const std::atomic<bool>& cancel,
                                                       const std::filesystem::path& canonical_folder,
                                                       const FileEntry& entry, bool user_file,
                                                       const std::filesystem::path& temporary,
                                                       const std::filesystem::path& target) {
  if (cancel.load()) return std::unexpected(std::string(kCancelled));
  // Nothing may have turned into a link on the way while the file was being copied.
  if (auto way = check_install_target(canonical_folder, entry.path); !way) return std::unexpected(way.error());
  // A user file is only ever created, never replaced.
  return replace_file(temporary, target, !user_file);
}

std::expected<void, std::string> install_file(const std::filesystem::path& client_folder,
                                              const std::filesystem::path& staged, const FileEntry& entry,
                                              const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(std::string(kCancelled));
  if (entry.hash.size() != 64) return std::unexpected(std::string("Установка без SHA-256 запрещена"));
  if (auto guard = reject_reparse_target(client_folder); !guard) return guard;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(io_text(canonical.error()));
  auto target = check_install_target(*canonical, entry.path);
  if (!target) return std::unexpected(target.error());
  const bool user_file = entry.existence_only || is_user_file(entry.path);
  if (user_file && platform::metadata(*target)) {
    return std::unexpected(std::string("Пользовательский файл появился после проверки; повторите проверку"));
  }
  if (!target->has_parent_path()) return std::unexpected(std::string("Нет родительской папки"));
  const std::filesystem::path folder = target->parent_path();
  std::uint64_t need = 0;
  if (__builtin_add_overflow(entry.original_size, kInstallMargin, &need)) need = std::numeric_limits<std::uint64_t>::max();
  if (auto space = ensure_free_space(folder, need); !space) return space;

  const std::filesystem::path temporary =
      folder / fmt::format(".mirval-{}-{}.new", ::getpid(), temporary_counter.fetch_add(1));
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  options.create_new = true;
  auto file = platform::File::open(temporary, options);
  if (!file) return std::unexpected(io_text(file.error()));
  auto outcome = copy_prepared_file(staged, cancel, entry, *file);
  file->close();
  if (outcome) outcome = commit_installed_file(cancel, *canonical, entry, user_file, temporary, *target);
  if (!outcome) (void)platform::remove_file(temporary);
  return outcome;
}

}  // namespace mirval::install
