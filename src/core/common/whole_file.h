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

// Which temporary file a replacement writes through: the one shared sibling (for a file
// with one writer at a time), or a name of the writer's own ("{stem}.tmp-{pid}-{n}-{random}"),
// so that writers in several processes never write into one another's temporary file.
enum class TemporaryName { Shared, PerWriter };

// The per-writer temporary names of `target` all start with this.
std::string per_writer_temporary_prefix(const std::filesystem::path& target);

// Writes `bytes` to the temporary file with `write_flushed_file`, then moves it over
// `target` in one step. The system's text on failure; `target` keeps its previous content
// then. A shared temporary file is left behind (the next write truncates it); a writer's
// own is removed.
std::expected<void, std::string> replace_whole_file(const std::filesystem::path& target, std::string_view bytes,
                                                    unsigned mode = 0644,
                                                    TemporaryName name = TemporaryName::Shared);

}  // namespace mirval
