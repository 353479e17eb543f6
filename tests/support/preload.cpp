/*
 * Scans the libraries loaded in this process for the AddressSanitizer runtime and puts its path
 * before the given library.
 */
#include "support/preload.h"

#include <link.h>

#include <string_view>

namespace mirval::test {
namespace {

int find_sanitizer_runtime(dl_phdr_info* info, std::size_t, void* found) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("/libasan.so") == std::string_view::npos) return 0;
  *static_cast<std::string*>(found) = std::string(name);
  // A non-zero result ends dl_iterate_phdr's walk, so the first match is kept.
  return 1;
}

}  // namespace

std::string preload_entry(const std::filesystem::path& library) {
  std::string runtime;
  ::dl_iterate_phdr(find_sanitizer_runtime, &runtime);
  return "LD_PRELOAD=" + (runtime.empty() ? library.string() : runtime + ":" + library.string());
}

}  // namespace mirval::test
