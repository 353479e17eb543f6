#pragma once

// Generated game clients for the demo and the benchmarks: the client folder as installed,
// its "manifest.xml" and, for a web host, every file's transport (the file itself, or a
// zstd frame of it) and the server overlay "servers.xml", laid out under the paths the
// launcher requests them from.
//
// Every file is written, hashed and compressed in bounded pieces, so a client of many
// gigabytes is generated in constant memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/client_files/file_entry.h"

namespace mirval::demo {

// `count` files named by `name_format`, which is given the number of the file's folder
// (the files fill `folders` folders one after the other) and the file's number (fmt
// syntax, e.g. "maps/{0:02}/map_{1:04}.unr").
struct FileGroup {
  std::string name_format;
  std::size_t count = 1;
  std::size_t folders = 1;
  std::uint64_t min_size = 1;
  std::uint64_t max_size = 1;
  bool critical = false;
  bool compressed = false;  // travels as a zstd frame
  bool existence_only = false;
};

struct ClientLayout {
  std::vector<FileGroup> groups;
  std::uint64_t seed = 1;
  // Content that zstd can shrink to about half (true), or random bytes (false).
  bool compressible = true;
  // A site always gets a "servers.xml" naming server "2" as the manifest's. With `overlay` it
  // also holds the overlay of server "1", which replaces "system/server.dat", adds
  // "system/camber.dat" and removes "system/sorrel.dat".
  bool overlay = false;
};

struct GenerateOptions {
  std::filesystem::path client;  // written as installed for `profile`; created
  std::string profile = "2";
  // The web host's folder: "client/manifest.xml", "client/files/servers.xml" and the
  // transports under "client/files/". Without it only the client and `manifest_file`.
  std::optional<std::filesystem::path> site;
  std::filesystem::path manifest_file;  // used when there is no site
};

struct GeneratedClient {
  std::vector<FileEntry> files;  // the manifest's entries, in its order
  std::uint64_t client_bytes = 0;
  std::uint64_t transport_bytes = 0;
  std::filesystem::path manifest;
  std::optional<std::filesystem::path> overlay;
};

// Writes the client, its manifest and (with a site) the transports and the overlay. Files
// and folders already there are replaced. Throws std::runtime_error on a failure.
GeneratedClient generate_client(const ClientLayout& layout, const GenerateOptions& options);

// The demo client: a few hundred files in the folders of a game client, some of them
// travelling zstd-compressed, with a server overlay.
ClientLayout demo_layout();

// A client of about `total_bytes`: half in `large_files` big files, half in `small_files`
// small ones, all random bytes travelling uncompressed unless `compressed`.
ClientLayout sized_layout(std::uint64_t total_bytes, std::size_t small_files, std::size_t large_files,
                          bool compressed);

// "https://" + the service's web host + "/client/files/" + `relative`.
std::string client_file_url(std::string_view relative);

}  // namespace mirval::demo
