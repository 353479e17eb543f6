/*
 * Wraps one descriptor in a move-only owner, with -1 standing for no file, and builds a bounded
 * whole-file read on top. `open` turns the options into open(2) flags; reads and writes then
 * advance the descriptor's single offset, so their order matters. Opening, reading, writing and
 * flushing ask the fault table before touching the system. Errors come back as values, and
 * interrupted opens, reads and writes are retried.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/memory.h"

namespace mirval::platform {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
// this object.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

IoResult<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (int error = fault::should_fail(fault::Op::Open, path)) return std::unexpected(os_error(error));
  int flags = O_CLOEXEC;
  // `read` is true by default, so setting only `write` gives O_RDWR; a write-only open must also
  // clear `read`.
  if (options.read && (options.write || options.append)) {
    flags |= O_RDWR;
  } else if (options.write || options.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd, path);
}

IoResult<Metadata> File::metadata() const {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return metadata_from_stat(st);
}

IoResult<std::size_t> File::read(std::span<std::byte> buffer) {
  // The fault is asked for once per `read`, so one `read_full` may count as several Read calls.
  if (int error = fault::should_fail(fault::Op::Read, path_)) return std::unexpected(os_error(error));
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

IoResult<std::size_t> File::read_full(std::span<std::byte> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    auto n = read(buffer.subspan(total));
    if (!n) return std::unexpected(n.error());
    // A short read is no sign of the end; only 0 is. A file shorter than the buffer therefore
    // gives a smaller count, not an error.
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

IoResult<void> File::write_all(std::span<const std::byte> data) {
  if (int error = fault::should_fail(fault::Op::Write, path_)) return std::unexpected(os_error(error));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A write may take only part of the data: if 5 of 8 bytes went out, the loop goes on with the
    // last 3. An error after that leaves the first part written.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> File::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

IoResult<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> File::flush() {
  if (int error = fault::should_fail(fault::Op::Flush, path_)) return std::unexpected(os_error(error));
  if (::fsync(fd_) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<void> File::close() {
  // The descriptor is given up before the close, so a failed close is not repeated by the
  // destructor. On Linux it is released even when close reports EINTR, which is why that counts as
  // success and must not be retried.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

IoResult<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit,
                                        std::string_view too_large_message) {
  OpenOptions options;
  // Needed to reach the type check below: a plain read-only open of a FIFO would wait for a
  // writer. The other options keep their defaults, so a link as the last component is refused.
  options.non_blocking = true;
  auto file = File::open(path, options);
  if (!file) return std::unexpected(file.error());
  // Taken from the open descriptor, so the type and size belong to the file being read even if the
  // path is replaced meanwhile.
  auto meta = file->metadata();
  if (!meta) return std::unexpected(meta.error());
  if (meta->is_dir()) return std::unexpected(os_error(EISDIR));
  if (!meta->is_file()) return std::unexpected(custom_error(ErrorKind::InvalidInput, "not a regular file"));
  auto too_large = [&] { return std::unexpected(custom_error(ErrorKind::InvalidData, std::string(too_large_message))); };
  if (meta->size > limit) return too_large();
  std::string text;
  // Read straight into storage that is not zero-filled first: for a large document the
  // filling alone costs as much as the read, every page touched twice in a fresh process.
  IoResult<std::size_t> n = 0;
  // The callback can only return a length, so the read's result travels out through `n`. Returning
  // the count read trims the text when the file has shrunk since its size was taken; a failure
  // returns 0 and is reported after the call.
  text.resize_and_overwrite(static_cast<std::size_t>(meta->size), [&](char* data, std::size_t size) {
    advise_huge_pages(data, size);
    n = file->read_full(std::as_writable_bytes(std::span(data, size)));
    return n ? *n : 0;
  });
  if (!n) return std::unexpected(n.error());
  // The file may have grown since fstat: read on, but never more than one byte past the limit.
  char extra[4096];
  for (;;) {
    // With a limit of 10 and 10 bytes already read, `room` is 1: reading nothing proves the file
    // fits, while one more byte makes 11 and fails. A file that reports size 0 but has content, as
    // many under /proc do, is read entirely by this loop.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof extra, limit + 1 - text.size()));
    auto more = file->read(std::as_writable_bytes(std::span(extra, room)));
    if (!more) return std::unexpected(more.error());
    if (*more == 0) break;
    text.append(extra, *more);
    if (text.size() > limit) return too_large();
  }
  return text;
}

}  // namespace mirval::platform
