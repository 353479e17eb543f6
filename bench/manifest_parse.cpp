// A whole process that reads "manifest.xml" as the check job does (capped read, UTF-8 test,
// parse) and exits, for timing the cold read in fresh processes:
//
//   manifest_parse write <file>   writes the manifest of 200,000 records (near 32 MiB)
//   manifest_parse <file>         reads and parses it, printing the record count
//
// It links only the reading code: the launcher has its network and TLS libraries loaded
// long before a check reads a manifest, and loading them here (about 15 ms of a fresh
// process) would be timed as if it were reading.

#include <cstdio>
#include <fstream>
#include <string_view>

#include "core/client_files/client_manifest.h"
#include "core/common/unicode.h"
#include "limit_manifest.h"
#include "platform/file.h"
#include "platform/io_error.h"

int main(int argc, char** argv) {
  using namespace mirval;
  if (argc == 3 && std::string_view(argv[1]) == "write") {
    const std::string& document = manifest_document();
    std::ofstream(argv[2], std::ios::binary).write(document.data(), static_cast<std::streamsize>(document.size()));
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s write <file> | %s <file>\n", argv[0], argv[0]);
    return 2;
  }
  // The steps of the check job's capped read: the same limit, the same UTF-8 test.
  auto text = platform::read_file_limited(argv[1], kMaxXmlDocumentBytes, "XML превышает 32 MiB");
  if (!text) {
    std::fprintf(stderr, "%s\n", platform::io_error_text(text.error()).c_str());
    return 1;
  }
  if (!is_valid_utf8(*text)) {
    std::fprintf(stderr, "stream did not contain valid UTF-8\n");
    return 1;
  }
  auto manifest = parse_base_manifest(*text);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  std::printf("%zu\n", manifest->files.size());
  return 0;
}
