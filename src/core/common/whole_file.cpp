/*
 * Replaces files by filling a temporary file in the target's own folder and renaming it over the
 * target. The flush and close come before the rename, so the target's name moves to the new
 * content only after both have succeeded. Staying in one folder matters because a rename cannot
 * cross file systems.
 */
#include "core/common/whole_file.h"

#include <unistd.h>

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval {

namespace fs = std::filesystem;

std::expected<void, std::string> write_flushed_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  options.create = true;
  options.truncate = true;
  options.mode = mode;
  auto file = platform::File::open(path, options);
  if (!file) return std::unexpected(platform::io_error_text(file.error()));
  auto done = file->write_all(bytes);
  // Each step runs only if the one before succeeded, so `done` keeps the first error.
  if (done) done = file->flush();
  if (done) done = file->close();
  if (!done) return std::unexpected(platform::io_error_text(done.error()));
  return {};
}

fs::path temporary_sibling(const fs::path& target) {
  fs::path temporary = target;
  // Replaces the extension instead of adding one, so "a.json" and "a.txt" in one folder share
  // "a.tmp".
  temporary.replace_extension(".tmp");
  return temporary;
}

std::string per_writer_temporary_prefix(const fs::path& target) {
  return temporary_sibling(target).filename().string() + "-";
}

namespace {

// The process id tells processes apart, the counter a process's writers; the random part
// keeps a name unique when a process id comes back (a container's pid 1, a reused pid).
fs::path per_writer_temporary(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  // One generator per thread needs no locking, while the counter is shared by all threads and
  // therefore atomic.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return target.parent_path() / fmt::format("{}{}-{}-{:016x}", per_writer_temporary_prefix(target), ::getpid(),
                                            counter.fetch_add(1), random());
}

}  // namespace

std::expected<void, std::string> replace_whole_file(const fs::path& target, std::string_view bytes, unsigned mode,
                                                    TemporaryName name) {
  const bool own = name == TemporaryName::PerWriter;
  const fs::path temporary = own ? per_writer_temporary(target) : temporary_sibling(target);
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    // The result of the removal is dropped, so the caller gets the error that stopped the
    // replacement.
    if (own) (void)platform::remove_file(temporary);
    return std::unexpected(std::move(text));
  };
  if (auto written = write_flushed_file(temporary, bytes, mode); !written) return fail(std::move(written.error()));
  // At this point the new content is complete in the temporary file and the target still holds the
  // old.
  platform::fault::kill_point("before-move:" + target.filename().string());
  if (auto moved = platform::rename_over(temporary, target); !moved) return fail(platform::io_error_text(moved.error()));
  return {};
}

}  // namespace mirval
