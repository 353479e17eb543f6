#include "core/common/whole_file.h"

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
  if (done) done = file->flush();
  if (done) done = file->close();
  if (!done) return std::unexpected(platform::io_error_text(done.error()));
  return {};
}

fs::path temporary_sibling(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension(".tmp");
  return temporary;
}

std::expected<void, std::string> replace_whole_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path temporary = temporary_sibling(target);
  if (auto written = write_flushed_file(temporary, bytes, mode); !written) return written;
  platform::fault::kill_point("before-move:" + target.filename().string());
  if (auto moved = platform::rename_over(temporary, target); !moved) {
    return std::unexpected(platform::io_error_text(moved.error()));
  }
  return {};
}

}  // namespace mirval
