/*
 * Reads the overlay document into raw records, checks them, and merges the overlay of the chosen
 * server key into the base file list. parse_server_overlays lets read_servers gather the records
 * first and checks ids and paths afterwards; the raw records hold views, so the reader lives until
 * validate_overlay has finished. merge indexes the overlays by lower-cased path, passes once over
 * the base, and writes the outcome as a plan of indices. Base entries are moved one by one only
 * after that plan is known to contain the game, so the unchanged base can still be returned.
 */
#include "core/client_files/server_overlay.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/client_files/caseless_paths.h"
#include "core/client_files/game_program.h"
#include "core/client_files/safe_path.h"
#include "core/client_files/xml_record_reader.h"
#include "core/common/unicode.h"

namespace mirval {
namespace {

// One "server" element as read, with nothing yet checked about its id or paths; the id is optional
// so that an absent attribute differs from an empty one.
struct RawServer {
  std::optional<std::string> id;
  std::vector<RawFile> files;
  std::vector<std::string_view> removals;
  std::size_t records = 0;  // files and removals, counted also past the ones kept

  // Asked before the record is counted: the record that brings the count to kMaxFileRecords is
  // kept, the next is only counted, and validate_overlay then refuses the server.
  bool keeps_next() const { return records < kMaxFileRecords; }
};

struct RawServers {
  std::optional<std::string> baseline;
  std::vector<RawServer> servers;
};

// At most one server can be valid (the id that is not the baseline, once), and the one
// after it always fails on its id; servers past these two are read for faults, not kept.
constexpr std::size_t kKeptServers = 2;

bool is_valid_server_key(std::string_view id) { return id == "1" || id == "2"; }

// Reads the attribute whose local name is `name` ("@name" in failure texts).
std::expected<std::optional<std::string>, std::string> read_attribute(const std::vector<XmlAttribute>& attributes,
                                                                      std::string_view name) {
  std::optional<std::string> value;
  for (const XmlAttribute& attribute : attributes) {
    if (xml_local_name(attribute.name) != name) continue;
    // The scan goes on after a match so that a second attribute of the same local name is refused;
    // an absent one is no error here, the callers decide.
    if (value) return std::unexpected(duplicate_field_error(std::string("@").append(name)));
    value = decode_xml_text(attribute.raw_value);
  }
  return value;
}

std::expected<void, std::string> read_server(XmlRecordReader& reader, const XmlChild& element, bool keep,
                                             RawServer& server) {
  auto id = read_attribute(*element.attributes, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  server.id = std::move(*id);
  ElementRun file_run{"file"}, remove_run{"remove"};
  while (!element.empty) {
    auto child = reader.next_child();
    if (!child) return std::unexpected(std::move(child.error()));
    if (child->kind == XmlChild::Kind::End) break;
    if (child->kind == XmlChild::Kind::Text) {
      const std::string_view text = trim_xml_blanks(child->text);
      if (text.empty()) continue;
      // Which run is open decides what text means: it is an error among files, a removal among
      // removals, and ignored when neither is open.
      if (file_run.open) return std::unexpected(invalid_text_error(text, "RawFile"));
      if (remove_run.open) {  // text among removals is one more removal
        if (keep && server.keeps_next()) server.removals.push_back(reader.keep(text));
        ++server.records;
      }
      continue;
    }
    if (auto run = enter_run({&file_run, &remove_run}, child->name); !run) return run;
    if (child->name == "file") {
      // Decided before the count rises; a record past the limit is still read, so a fault found in
      // it fails the document just the same.
      const bool kept = keep && server.keeps_next();
      auto raw = reader.read_raw_file(*child, kept);
      if (!raw) return std::unexpected(std::move(raw.error()));
      if (kept) server.files.push_back(*raw);
      ++server.records;
    } else if (child->name == "remove") {
      const bool kept = keep && server.keeps_next();
      auto text = reader.read_field_text(*child, kept);
      if (!text) return std::unexpected(std::move(text.error()));
      if (kept) server.removals.push_back(*text);
      ++server.records;
    } else if (auto skipped = reader.skip(*child); !skipped) {
      return skipped;
    }
  }
  if (!server.id) return std::unexpected("missing field `@id`");
  return {};
}

std::expected<void, std::string> read_servers(XmlRecordReader& reader, RawServers& servers) {
  auto root = reader.read_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto baseline = read_attribute(*root->attributes, "baseline");
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  servers.baseline = std::move(*baseline);
  ElementRun server_run{"server"};
  while (!root->empty) {
    auto child = reader.next_child();
    if (!child) return std::unexpected(std::move(child.error()));
    if (child->kind == XmlChild::Kind::End) break;
    if (child->kind == XmlChild::Kind::Text) {
      const std::string_view text = trim_xml_blanks(child->text);
      if (server_run.open && !text.empty()) return std::unexpected(invalid_text_error(text, "RawServer"));
      continue;
    }
    if (auto run = enter_run({&server_run}, child->name); !run) return run;
    if (child->name != "server") {
      if (auto skipped = reader.skip(*child); !skipped) return skipped;
      continue;
    }
    // From the third server on, the element is parsed into a local that is then dropped; its
    // faults still end the reading.
    const bool keep = servers.servers.size() < kKeptServers;
    RawServer server;
    if (auto read = read_server(reader, *child, keep, server); !read) return read;
    if (keep) servers.servers.push_back(std::move(server));
  }
  if (!servers.baseline) return std::unexpected("missing field `@baseline`");
  return {};
}

std::expected<Overlay, std::string> validate_overlay(const RawServer& server) {
  if (server.records > kMaxFileRecords) return std::unexpected("Overlay limit");
  Overlay overlay;
  overlay.files.reserve(server.files.size());
  overlay.lower_file_paths.reserve(server.files.size());
  // Files and removals share this set, so a path listed as both is refused as well as one listed
  // twice; "system/A.dll" and "system/a.dll" are the same path here.
  std::unordered_set<std::string> seen;
  seen.reserve(server.records);
  for (const RawFile& raw : server.files) {
    auto entry = convert_raw_file(raw);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::string lower = to_lower(entry->path);
    if (!is_server_file(entry->path) || !seen.insert(lower).second) {
      return std::unexpected("Unsafe or duplicate overlay file");
    }
    overlay.lower_file_paths.push_back(std::move(lower));
    overlay.files.push_back(std::move(*entry));
  }
  overlay.removals.reserve(server.removals.size());
  overlay.lower_removals.reserve(server.removals.size());
  for (std::string_view text : server.removals) {
    auto path = sanitize_rel_path(text);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string lower = to_lower(*path);
    if (!is_server_file(*path) || !seen.insert(lower).second) return std::unexpected("Unsafe or conflicting removal");
    overlay.lower_removals.push_back(std::move(lower));
    overlay.removals.push_back(std::move(*path));
  }
  return overlay;
}

const std::string& path_of(const FileEntry& file) { return file.path; }
const std::string& path_of(const std::string& path) { return path; }

// The lower-cased paths of `items`: `cached` when the reader left them there (structures
// built by hand may lack them), else computed into `storage`.
template <typename Item>
const std::vector<std::string>& lower_paths(const std::vector<Item>& items, const std::vector<std::string>& cached,
                                            std::vector<std::string>& storage) {
  // Only the sizes are compared, so code that changes an item in place must refresh the cached
  // list too. The result refers to `cached` or `storage`, and whichever it is must outlive its
  // use.
  if (cached.size() == items.size()) return cached;
  storage.clear();
  storage.reserve(items.size());
  for (const Item& item : items) storage.push_back(to_lower(path_of(item)));
  return storage;
}

}  // namespace

std::string_view server_key_for_profile(std::string_view profile) {
  return profile == "1" || profile == "26" ? "1" : "2";
}

std::expected<ServerOverlays, std::string> parse_server_overlays(std::string_view document) {
  if (auto shape = prescan_xml(document, "servers"); !shape) return std::unexpected(std::move(shape.error()));
  XmlRecordReader reader(document);
  RawServers raw;
  if (auto read = read_servers(reader, raw); !read) return std::unexpected(std::move(read.error()));

  if (!is_valid_server_key(*raw.baseline)) return std::unexpected("Invalid manifest profile");
  ServerOverlays result;
  result.baseline = *raw.baseline;
  for (const RawServer& server : raw.servers) {
    if (!is_valid_server_key(*server.id)) return std::unexpected("Invalid manifest profile");
    // With two valid keys, a baseline of "1" leaves "2" as the one acceptable id, and only once;
    // the result thus holds at most one overlay, or none when the document lists no server.
    if (*server.id == result.baseline || result.overlays.contains(*server.id)) {
      return std::unexpected("Duplicate or baseline overlay");
    }
    auto overlay = validate_overlay(server);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    result.overlays.emplace(*server.id, std::move(*overlay));
  }
  return result;
}

namespace {

// What the overlays say of one lower-cased path.
struct PathUse {
  bool known = false;     // already among the known paths
  bool removed = false;   // a removal of the applied overlay
  std::size_t replacement = kNone;  // the applied overlay's file of this path, until a base file takes it
  static constexpr std::size_t kNone = SIZE_MAX;
};

// `owned` is the base's own file list when the caller gives the base up: its entries are
// then moved into the result instead of copied.
std::expected<EffectiveManifest, std::string> merge(const BaseManifest& base, std::vector<FileEntry>* owned,
                                                    const OverlayState& overlay, std::string_view profile) {
  if (base.files.empty()) return std::unexpected("Empty base manifest");
  // Moves the caller's list when it was given up, so it may run once at most; each use is on a
  // route that then returns.
  const auto unchanged = [&]() -> std::vector<FileEntry> { return owned ? std::move(*owned) : base.files; };
  EffectiveManifest result;
  result.known_paths.reserve(base.files.size());
  for (const FileEntry& file : base.files) result.known_paths.push_back(file.path);
  if (!overlay) {
    result.files = unchanged();
    return result;
  }

  const std::string_view key = server_key_for_profile(profile);
  const Overlay* applied = nullptr;
  // When the base already describes this server, `applied` stays null, yet the pass goes on to
  // collect the other server's paths.
  if (key != overlay->baseline) {
    const auto selected = overlay->overlays.find(std::string(key));
    if (selected == overlay->overlays.end()) return std::unexpected("Selected profile absent");
    applied = &selected->second;
  }

  // The overlays are small beside the base: their paths are indexed, and each base path is
  // lower-cased once and looked up there.
  std::map<std::string_view, std::vector<std::string>> overlay_storage;  // for overlays built without them
  std::vector<std::string> removal_storage;
  std::size_t overlay_paths = applied ? applied->removals.size() : 0;
  for (const auto& [name, other] : overlay->overlays) overlay_paths += other.files.size();
  result.known_paths.reserve(base.files.size() + overlay_paths);
  std::unordered_map<std::string_view, PathUse> uses;
  uses.reserve(overlay_paths);
  std::vector<const std::vector<std::string>*> overlay_lower;  // in the overlays' order
  const std::vector<std::string>* applied_lower = nullptr;
  for (const auto& [name, other] : overlay->overlays) {
    // The storage is a map because its values stay in place as it grows; the pointers in
    // overlay_lower and the views that key `uses` would dangle if these lists moved.
    const std::vector<std::string>& lower = lower_paths(other.files, other.lower_file_paths, overlay_storage[name]);
    overlay_lower.push_back(&lower);
    for (std::size_t i = 0; i < other.files.size(); ++i) {
      PathUse& use = uses[lower[i]];
      // Files of an overlay that is not applied only claim an entry. If an overlay built by hand
      // lists a path twice, the first file wins and the later one stays out of the merged list.
      if (&other == applied && use.replacement == PathUse::kNone) use.replacement = i;
    }
    if (&other == applied) applied_lower = &lower;
  }
  if (applied) {
    for (const std::string& lower : lower_paths(applied->removals, applied->lower_removals, removal_storage)) {
      uses[lower].removed = true;
    }
  }

  // The merged list as a plan first (a base index, or kFromOverlay with the overlay's
  // index), so that the base is left whole when the plan turns out unusable.
  constexpr std::uint32_t kFromOverlay = 1u << 31;
  // The top bit tells the source: overlay file 3 is 0x80000003 and base entry 3 is plain 3, so
  // indices in both lists must stay below 2^31.
  std::vector<std::uint32_t> plan;
  bool has_game = false;
  if (applied) plan.reserve(base.files.size() + applied->files.size());
  std::string lower;
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    PathUse* use = nullptr;
    if (!uses.empty()) {
      lower_path_into(base.files[i].path, lower);
      if (const auto found = uses.find(lower); found != uses.end()) use = &found->second;
    }
    if (use) use->known = true;
    if (!applied) continue;
    // Tested on the base path itself, so a removal never drops a file outside the server files. A
    // path both removed and replaced loses its base place here, and the still pending replacement
    // is added at the end.
    if (use && use->removed && is_server_file(base.files[i].path)) continue;
    std::uint32_t step = static_cast<std::uint32_t>(i);
    if (use && use->replacement != PathUse::kNone) {
      step = kFromOverlay | static_cast<std::uint32_t>(use->replacement);
      // Clearing it uses the replacement up: it takes the base file's position once, a repeated
      // base path keeps its own entry, and the additions below pass it over.
      use->replacement = PathUse::kNone;
    }
    plan.push_back(step);
    const FileEntry& taken = step & kFromOverlay ? applied->files[step & ~kFromOverlay] : base.files[i];
    has_game = has_game || is_game_program_path(taken.path);
  }

  // Every path any server uses, so the clean-up keeps the other server's files too.
  for (auto lower_files = overlay_lower.begin(); const auto& [name, other] : overlay->overlays) {
    for (std::size_t i = 0; i < other.files.size(); ++i) {
      PathUse& use = uses[(**lower_files)[i]];
      // A path already in the base, or in an earlier overlay, is not listed again; a new one is
      // listed in its own spelling.
      if (!use.known) {
        use.known = true;
        result.known_paths.push_back(other.files[i].path);
      }
    }
    ++lower_files;
  }
  if (!applied) {
    result.files = unchanged();
    return result;
  }

  // Additions come last, in byte order of their lower-cased paths.
  std::vector<std::size_t> additions;
  for (std::size_t i = 0; i < applied->files.size(); ++i) {
    // Still pending means no base file took it. Comparing with i also passes over a repeated path,
    // whose entry names only its first file.
    if (uses[(*applied_lower)[i]].replacement == i) additions.push_back(i);
  }
  std::sort(additions.begin(), additions.end(),
            [&](std::size_t a, std::size_t b) { return (*applied_lower)[a] < (*applied_lower)[b]; });
  for (std::size_t index : additions) {
    plan.push_back(kFromOverlay | static_cast<std::uint32_t>(index));
    has_game = has_game || is_game_program_path(applied->files[index].path);
  }

  // Judged only now, since the overlay may itself replace or add the game.
  if (!has_game) {
    // Without the game the merged list is unusable; the caller refuses the run.
    result.files = unchanged();
    result.missing_game_exe = true;
    result.complete = false;
    return result;
  }
  result.files.reserve(plan.size());
  for (const std::uint32_t step : plan) {
    if (step & kFromOverlay) {
      result.files.push_back(applied->files[step & ~kFromOverlay]);
    } else if (owned) {
      // Each base index occurs in the plan at most once, so no entry is moved twice; overlay
      // entries are copied because the overlay belongs to the caller.
      result.files.push_back(std::move((*owned)[step]));
    } else {
      result.files.push_back(base.files[step]);
    }
  }
  return result;
}

}  // namespace

std::expected<EffectiveManifest, std::string> merge_profile_manifest(const BaseManifest& base,
                                                                     const OverlayState& overlay,
                                                                     std::string_view profile) {
  return merge(base, nullptr, overlay, profile);
}

std::expected<EffectiveManifest, std::string> merge_profile_manifest(BaseManifest&& base, const OverlayState& overlay,
                                                                     std::string_view profile) {
  // Both arguments refer to the same object here, so merge must not read base.files once it has
  // moved from it. Its failure returns come before any move and leave the base whole.
  return merge(base, &base.files, overlay, profile);
}

}  // namespace mirval
