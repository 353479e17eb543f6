#include "core/client_files/client_manifest.h"

#include <algorithm>
#include <optional>

#include "core/client_files/caseless_paths.h"
#include "core/client_files/xml_record_reader.h"
#include "platform/memory.h"

namespace mirval {
namespace {

// The files of one parent ("patch" or "files"), converted as they are read so that no
// list of raw records is kept beside them. Only the first kMaxFileRecords are kept: more
// can never be accepted, and the rest of the document must still be read for its faults,
// which come first. The first record that fails to convert or repeats a path ends the
// conversion; its fault is reported only when the document has none and this list is the
// one chosen.
struct RecordList {
  std::vector<FileEntry> files;
  std::optional<CaselessPathSet> seen;
  std::optional<std::string> fault;
  std::size_t count = 0;
  std::size_t expected = 0;  // room reserved at the first record
  std::size_t string_bytes = 0;  // about what the records' strings will take, for the heap

  bool keeps_next() const { return count < kMaxFileRecords; }
  void add(const RawFile& raw) {
    if (count == 0) {
      files.reserve(expected);
      // Large lists fill tens of megabytes in one go.
      platform::advise_huge_pages(files.data(), expected * sizeof(FileEntry));
      seen.emplace(expected);
      // Each record's strings (path, digest, address) take about as many bytes as the
      // record takes in the document.
      platform::advise_heap_growth(string_bytes);
    }
    if (keeps_next() && !fault) take(raw);
    ++count;
  }

  // Settles the duplicate check still open for the last record taken.
  void finish() {
    if (!unchecked) return;
    const std::string_view path = files[unchecked->index].path;
    const auto same = [&](std::size_t other) { return same_path_ignoring_case(files[other].path, path); };
    if (!seen->add(unchecked->index, unchecked->hash, same)) fault = "Duplicate file path";
    unchecked.reset();
  }

 private:
  // A record's duplicate check waits for the next record: its part of the table is then
  // in the cache instead of being waited for. Faults keep document order all the same, as
  // the open check is settled before the next record's own fault is looked at.
  struct Unchecked {
    std::size_t index;
    std::size_t hash;
  };
  std::optional<Unchecked> unchecked;
  std::string lower_;  // the lower-cased path of the record being taken

  void take(const RawFile& raw) {
    auto entry = convert_raw_file(raw);
    finish();
    if (fault) return;
    if (!entry) {
      fault = std::move(entry.error());
      return;
    }
    lower_path_into(entry->path, lower_);
    const std::size_t hash = lower_path_hash(lower_);
    seen->prefetch(hash);
    unchecked = Unchecked{files.size(), hash};
    files.push_back(std::move(*entry));
  }
};

struct Patch {
  std::string version;
  std::optional<std::string> date;
  RecordList contained;  // in "files"
  RecordList direct;     // directly under "patch"
};

// Reads the children of "patch" or "files" that are "file" records into `list`; every
// other child is handed to `other`.
template <typename OnOther>
std::expected<void, std::string> read_records(XmlRecordReader& reader, RecordList& list, OnOther&& other) {
  ElementRun file_run{"file"};
  while (true) {
    auto child = reader.next_child();
    if (!child) return std::unexpected(std::move(child.error()));
    switch (child->kind) {
      case XmlChild::Kind::End:
        return {};
      case XmlChild::Kind::Text:
        if (file_run.open) {
          const std::string_view text = trim_xml_blanks(child->text);
          if (!text.empty()) return std::unexpected(invalid_text_error(text, "RawFile"));
        }
        break;
      case XmlChild::Kind::Element: {
        if (auto run = enter_run({&file_run}, child->name); !run) return run;
        if (child->name == "file") {
          auto raw = reader.read_raw_file(*child, list.keeps_next());
          if (!raw) return std::unexpected(std::move(raw.error()));
          list.add(*raw);
        } else if (auto handled = other(*child); !handled) {
          return handled;
        }
        break;
      }
    }
  }
}

std::expected<void, std::string> read_patch(XmlRecordReader& reader, Patch& patch) {
  auto root = reader.read_root();
  if (!root) return std::unexpected(std::move(root.error()));
  bool has_version = false;
  for (const XmlAttribute& attribute : *root->attributes) {
    const std::string_view name = xml_local_name(attribute.name);
    if (name == "version") {
      if (has_version) return std::unexpected(duplicate_field_error("@version"));
      has_version = true;
      patch.version = decode_xml_text(attribute.raw_value);
    } else if (name == "date") {
      if (patch.date) return std::unexpected(duplicate_field_error("@date"));
      patch.date = decode_xml_text(attribute.raw_value);
    }
  }
  if (root->empty) return {};
  bool has_files = false;
  return read_records(reader, patch.direct, [&](const XmlChild& child) -> std::expected<void, std::string> {
    if (child.name != "files") return reader.skip(child);
    if (has_files) return std::unexpected(duplicate_field_error("files"));
    has_files = true;
    if (child.empty) return {};
    return read_records(reader, patch.contained, [&](const XmlChild& other) { return reader.skip(other); });
  });
}

}  // namespace

std::expected<BaseManifest, std::string> parse_base_manifest(std::string_view document) {
  if (document.size() > kMaxXmlDocumentBytes) return std::unexpected("Manifest exceeds 32 MiB");

  // One pass reads the records and checks the document's shape. The shape's faults come
  // first wherever they lie, so a failed pass asks the pre-scan which fault to report:
  // only a document that passes it fails for what its records hold.
  XmlRecordReader reader(document);
  reader.check_shape("patch");
  Patch patch;
  // A record with a path takes at least "<file><path>x</path></file>": reserving for as many as the
  // document could hold avoids copying the list as it grows, and pages never written cost
  // no memory.
  constexpr std::size_t kShortestRecord = 26;
  patch.contained.expected = patch.direct.expected = std::min(kMaxFileRecords, document.size() / kShortestRecord);
  patch.contained.string_bytes = patch.direct.string_bytes = document.size();
  auto read = read_patch(reader, patch);
  if (read) read = reader.finish();
  patch.contained.finish();
  patch.direct.finish();
  if (!read) {
    if (auto shape = prescan_xml(document, "patch"); !shape) return std::unexpected(std::move(shape.error()));
    return std::unexpected(std::move(read.error()));
  }

  if (patch.contained.count > 0 && patch.direct.count > 0) return std::unexpected("Ambiguous file containers");
  RecordList& chosen = patch.contained.count > 0 ? patch.contained : patch.direct;
  if (chosen.count == 0 || chosen.count > kMaxFileRecords) return std::unexpected("Invalid file count");
  if (chosen.fault) return std::unexpected(std::move(*chosen.fault));

  BaseManifest manifest;
  manifest.version = std::move(patch.version);
  manifest.date = std::move(patch.date);
  manifest.files = std::move(chosen.files);
  return manifest;
}

}  // namespace mirval
