#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/io_error.h"
#include "platform/metadata.h"

namespace mirval::platform {

// How a file is opened. Every open is close-on-exec; `no_follow` refuses a symbolic link
// as the last component (the POSIX stand-in for opening a reparse point as itself).
struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail when it exists
  bool truncate = false;
  bool append = false;
  bool no_follow = true;
  bool non_blocking = false;  // O_NONBLOCK: opening a FIFO does not wait for its other end
  unsigned mode = 0644;
};

// An open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open(const std::filesystem::path& path, const OpenOptions& options);
  static IoResult<File> open_read(const std::filesystem::path& path) { return open(path, OpenOptions{}); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Metadata of the open file itself.
  IoResult<Metadata> metadata() const;
  // Reads up to buffer.size() bytes; 0 means end of file.
  IoResult<std::size_t> read(std::span<std::byte> buffer);
  // Reads until the buffer is full or the file ends; gives the count read.
  IoResult<std::size_t> read_full(std::span<std::byte> buffer);
  // Writes the whole buffer.
  IoResult<void> write_all(std::span<const std::byte> data);
  IoResult<void> write_all(std::string_view data);
  IoResult<void> seek(std::uint64_t offset);
  IoResult<void> truncate(std::uint64_t size);
  // Makes the file's content and metadata durable (FlushFileBuffers).
  IoResult<void> flush();
  // Closes now, reporting an error that a close would otherwise swallow.
  IoResult<void> close();

 private:
  friend class Directory;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Reads a whole regular file of at most `limit` bytes. Anything else is refused before a
// byte is read: a folder with EISDIR, a FIFO, device or socket with an InvalidInput error
// "not a regular file" (a FIFO without a writer never blocks the open), a larger file with
// an InvalidData error carrying `too_large_message`. A file that grows while it is read is
// read no further than `limit` + 1 bytes.
IoResult<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit,
                                        std::string_view too_large_message);

}  // namespace mirval::platform
