/*
 * Walks the arguments once, files each value in a slot numbered like its option name, then checks
 * the required slots and copies them into the result.
 */
#include "updater/update_options.h"

#include <array>

namespace mirval::updater {

UpdaterResult<UpdateOptions> parse_update_options(std::span<const std::string> args) {
  // Required options in the order in which a missing one is reported; the result file last.
  constexpr std::array<std::string_view, 6> kValueOptions = {
      "--feed-url", "--launcher-exe", "--install-dir", "--current-version", "--public-key-blob", "--result-file"};
  // Slot i holds the value of kValueOptions[i]. The bound 5 and the indexed copies below rely on
  // that order, so they must change together.
  std::array<std::optional<std::string>, 6> values;
  bool handoff = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--stdio-handoff") {
      if (handoff) return fail("duplicate handoff flag");
      handoff = true;
      continue;
    }
    std::size_t option = 0;
    while (option < kValueOptions.size() && arg != kValueOptions[option]) ++option;
    if (option == kValueOptions.size()) return fail("unknown argument");
    // An empty value, or one starting with two dashes, counts as missing: `--feed-url
    // --install-dir` fails here instead of taking the second option as the URL.
    if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
      return fail("missing argument value");
    }
    if (values[option]) return fail("duplicate argument");
    values[option] = args[++i];
  }
  for (std::size_t option = 0; option < 5; ++option) {
    if (!values[option]) return fail("missing " + std::string(kValueOptions[option]));
  }
  UpdateOptions options;
  options.feed_url = *values[0];
  options.launcher_exe = *values[1];
  options.install_dir = *values[2];
  options.current_version = *values[3];
  options.public_key_blob = *values[4];
  if (values[5]) options.result_file = std::filesystem::path(*values[5]);
  options.stdio_handoff = handoff;
  return options;
}

}  // namespace mirval::updater
