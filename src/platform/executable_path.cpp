#include "platform/executable_path.h"

#include <vector>

#include "platform/file_system.h"

namespace mirval::platform {

IoResult<std::filesystem::path> current_executable_path() { return canonical_path("/proc/self/exe"); }

// The link is resolved by the kernel when the child is started: "self" is then the child,
// whose image is still this process's (kept alive by the kernel as long as a process runs
// it), where the resolved name would read "... (deleted)".
std::filesystem::path running_image_path() { return "/proc/self/exe"; }

namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    // A repeated or trailing separator shows up as an empty element.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace mirval::platform
