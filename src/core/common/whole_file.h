#pragma once

// Files that are replaced as a whole: the new content goes to a temporary sibling, is made
// durable, and is moved over the target in one step, so that a reader sees the old or the
// new file, never a mix.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirval {

// Creates or truncates `path`, writes `bytes`, flushes them to the disk and closes it;
// the system's text on failure.
std::expected<void, std::string> write_flushed_file(const std::filesystem::path& path, std::string_view bytes,
                                                    unsigned mode = 0644);

// The temporary sibling of a file replaced as a whole: its extension replaced by "tmp"
// ("settings.json" → "settings.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling with `write_flushed_file`, then moves it over
// `target` in one step. The system's text on failure; the temporary file is left behind
// then (the next write truncates it) and `target` keeps its previous content.
std::expected<void, std::string> replace_whole_file(const std::filesystem::path& target, std::string_view bytes,
                                                    unsigned mode = 0644);

}  // namespace mirval
