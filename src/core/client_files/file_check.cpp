#include "core/client_files/file_check.h"

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>

#include "core/client_files/safe_path.h"
#include "core/common/sha256.h"
#include "platform/file.h"
#include "platform/metadata.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;

// The content is streamed through one buffer of this size, whatever the file's size.
constexpr std::size_t kChunk = 1 << 20;

#ifdef MIRVAL_TEST_HOOKS
std::mutex hook_mutex;
std::function<void(const fs::path&, std::uint64_t)> after_hashed_chunk;

void run_after_hashed_chunk(const fs::path& path, std::uint64_t total) {
  std::function<void(const fs::path&, std::uint64_t)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = after_hashed_chunk;
  }
  if (hook) hook(path, total);
}
#else
void run_after_hashed_chunk(const fs::path&, std::uint64_t) {}
#endif

constexpr std::array<std::string_view, 10> kNames = {"Valid",     "Missing",           "SizeMismatch", "HashMismatch",
                                                     "HashRequired", "Skipped",        "Cancelled",    "ChangedDuringRead",
                                                     "UnsafePath", "IoError"};

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cont & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// The text in double quotes, with backslash and quote escaped and control characters
// written as escape sequences.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = utf8_sequence(text, i, cp);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

FileCheckStatus status_of(const platform::IoError& error) {
  switch (error.kind) {
    case ErrorKind::NotFound:
      return FileCheckStatus::Missing;
    case ErrorKind::InvalidInput:
      return FileCheckStatus::UnsafePath;
    default:
      return FileCheckStatus::io_error(platform::io_error_text(error));
  }
}

// The verdicts that follow from the file's metadata and the cache alone, in their order;
// none when the content must be hashed.
std::optional<FileCheckStatus> decide_without_reading(const FileEntry& entry, std::string_view path,
                                                      const platform::Metadata& meta, bool force,
                                                      const CachedFileView* cached, FileCheckResult& result) {
  if (entry.existence_only || is_user_file(path)) return FileCheckStatus::Valid;
  if (entry.original_size != 0 && entry.original_size != meta.size) return FileCheckStatus::SizeMismatch;
  if (entry.hash.empty()) return FileCheckStatus::HashRequired;
  if (!force && cached && cached->size == meta.size && cached->modified == meta.modified_time &&
      entry.hash.has_text(cached->hash)) {
    result.record = CachedFile{std::string(cached->hash), meta.size, meta.modified_time};
    return FileCheckStatus::Valid;
  }
  return std::nullopt;
}

}  // namespace

std::string to_string(const FileCheckStatus& status) {
  if (status.kind != FileCheckStatus::IoError) return std::string(kNames[status.kind]);
  return fmt::format("IoError({})", debug_quoted(status.error));
}

FileCheckResult check_file_entry(const fs::path& root, const FileEntry& entry, bool force, bool critical_only,
                                 const CachedFileView* cached, const std::atomic<bool>& cancel) {
  ClientFolderWalk walk(root);
  return check_file_entry(walk, entry, force, critical_only, cached, cancel);
}

FileCheckResult check_file_entry(ClientFolderWalk& walk, const FileEntry& entry, bool force, bool critical_only,
                                 const CachedFileView* cached, const std::atomic<bool>& cancel) {
  FileCheckResult result{.path = entry.path, .record = std::nullopt, .status = FileCheckStatus::Valid};
  auto verdict = [&](FileCheckStatus status) {
    result.status = std::move(status);
    return std::move(result);
  };

  if (cancel.load()) return verdict(FileCheckStatus::Cancelled);
  if (!force && critical_only && !entry.critical) return verdict(FileCheckStatus::Skipped);
  // The sanitised text is the entry's path with "/" for every backslash.
  auto sanitized = sanitize_rel_path(entry.path);
  if (!sanitized) return verdict(FileCheckStatus::UnsafePath);
  const std::string& path = *sanitized;

  // The root and every folder on the way are opened without following links; then the
  // file itself is looked at without following one.
  auto folder = walk.folder_of(path);
  if (!folder) return verdict(status_of(folder.error()));
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  auto seen = (*folder)->entry_metadata(name);
  if (!seen) return verdict(status_of(seen.error()));
  // A link, a folder, a pipe, a socket or a device is no client file (and opening a pipe
  // would wait for a writer).
  if (!seen->is_file()) return verdict(FileCheckStatus::UnsafePath);
  // The verdicts that read no content come from this look alone, which costs one lookup
  // per file; a file that opening would refuse is refused all the same.
  if (!platform::permits_reading(*seen)) return verdict(status_of(platform::os_error(EACCES)));
  if (auto decided = decide_without_reading(entry, path, *seen, force, cached, result)) {
    return verdict(std::move(*decided));
  }

  auto file = (*folder)->open_file_read(name);
  if (!file) return verdict(status_of(file.error()));
  auto before = file->metadata();
  if (!before) return verdict(status_of(before.error()));
  if (!before->is_file()) return verdict(FileCheckStatus::UnsafePath);
  // What was opened may have replaced what was looked at: decide again from the open file.
  if (before->inode != seen->inode || before->device != seen->device || before->size != seen->size ||
      before->modified_time != seen->modified_time) {
    if (auto decided = decide_without_reading(entry, path, *before, true, nullptr, result)) {
      return verdict(std::move(*decided));
    }
  }
  const std::uint64_t size = before->size;
  const platform::FileTime modified = before->modified_time;

  Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) return verdict(FileCheckStatus::Cancelled);
    auto n = file->read(std::span(buffer.get(), kChunk));
    if (!n) return verdict(status_of(n.error()));
    if (*n == 0) break;
    digest.update(std::span<const std::byte>(buffer.get(), *n));
    total += *n;
    run_after_hashed_chunk(file->path(), total);
  }
  auto after = file->metadata();
  if (!after) return verdict(status_of(after.error()));
  if (after->size != size || after->modified_time != modified || total != size) {
    return verdict(FileCheckStatus::ChangedDuringRead);
  }
  if (FileHash(digest.finish()) != entry.hash) return verdict(FileCheckStatus::HashMismatch);
  result.record = CachedFile{entry.hash.hex(), size, modified};
  return verdict(FileCheckStatus::Valid);
}

#ifdef MIRVAL_TEST_HOOKS
void test_hooks::set_after_hashed_chunk(std::function<void(const fs::path&, std::uint64_t)> hook) {
  std::lock_guard lock(hook_mutex);
  after_hashed_chunk = std::move(hook);
}
#endif

}  // namespace mirval
