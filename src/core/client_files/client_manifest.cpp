#include "core/client_files/client_manifest.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/client_files/caseless_paths.h"
#include "core/client_files/xml_record_reader.h"
#include "core/common/distinct_texts.h"
#include "platform/memory.h"

namespace mirval {
namespace {

// Turns the "file" records of one parent into entries, in document order. The first
// record that fails to convert or repeats a path ends the conversion; its fault is
// reported only when the document has none and this list is the one chosen.
class RecordConverter {
 public:
  std::vector<FileEntry> files;
  std::optional<std::string> fault;

  // Readies room for `most` entries.
  void reserve(std::size_t most) {
    files.reserve(most);
    // Large lists fill tens of megabytes in one go.
    platform::advise_huge_pages(files.data(), most * sizeof(FileEntry));
  }

  // Readies the rest for records whose strings take about `string_bytes`, on the thread
  // that takes them.
  void prepare(std::size_t string_bytes) {
    seen_.emplace(files.capacity());
    // Each record's strings (path, digest, address) take about as many bytes as the
    // record takes in the document.
    platform::advise_heap_growth(string_bytes);
  }

  void take(const RawFile& raw) {
    if (fault) return;
    auto entry = convert_raw_file(raw);
    settle();
    if (fault) return;
    if (!entry) {
      fault = std::move(entry.error());
      return;
    }
    lower_path_into(entry->path, lower_);
    const std::size_t hash = lower_path_hash(lower_);
    seen_->prefetch(hash);
    unchecked_ = Unchecked{files.size(), hash};
    files.push_back(std::move(*entry));
  }

  // Settles the duplicate check still open for the last record taken.
  void settle() {
    if (!unchecked_) return;
    const std::string_view path = files[unchecked_->index].path;
    const auto same = [&](std::size_t other) { return same_path_ignoring_case(files[other].path, path); };
    if (!seen_->add(unchecked_->index, unchecked_->hash, same)) fault = "Duplicate file path";
    unchecked_.reset();
  }

 private:
  // A record's duplicate check waits for the next record: its part of the table is then
  // in the cache instead of being waited for. Faults keep document order all the same, as
  // the open check is settled before the next record's own fault is looked at.
  struct Unchecked {
    std::size_t index;
    std::size_t hash;
  };
  std::optional<IndexSet> seen_;
  std::optional<Unchecked> unchecked_;
  std::string lower_;  // the lower-cased path of the record being taken
};

// The files of one parent ("patch" or "files"). Only the first kMaxFileRecords are kept:
// more can never be accepted, and the rest of the document must still be read for its
// faults, which come first. A large document's records are converted on a thread of their
// own while the reader goes on: the conversion fills fresh memory (entries and their
// strings, as much again as the document), and filling it is the larger half of the work.
// The records travel in batches; their texts stay valid, as the reader keeps what it
// decodes and the document outlives the list.
class RecordList {
 public:
  std::size_t count = 0;
  std::size_t expected = 0;  // room reserved at the first record
  std::size_t string_bytes = 0;  // about what the records' strings will take, for the heap
  bool on_thread = false;  // convert on a thread of its own

  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  ~RecordList() { stop(false); }

  bool keeps_next() const { return count < kMaxFileRecords; }

  void add(const RawFile& raw) {
    if (count == 0) start();
    if (keeps_next()) {
      if (worker_.joinable()) {
        filling_.push_back(raw);
        if (filling_.size() == kBatch) hand_over();
      } else {
        converter_.take(raw);
      }
    }
    ++count;
  }

  // Ends the conversion; the converter's results are then the caller's.
  RecordConverter& finish() {
    stop(true);
    converter_.settle();
    return converter_;
  }

 private:
  static constexpr std::size_t kBatch = 512;

  void start() {
    converter_.reserve(expected);
    if (!on_thread) {
      converter_.prepare(string_bytes);
      return;
    }
    filling_.reserve(kBatch);
    handed_.reserve(kBatch);
    try {
      worker_ = std::thread([this] { convert(); });
    } catch (const std::system_error&) {  // no thread to be had: convert as the records come
      converter_.prepare(string_bytes);
    }
  }

  // Gives the filled batch to the converter once it has taken the one before.
  void hand_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !has_handed_ || stopped_; });
    if (stopped_) {  // the converter failed: nothing more is converted
      filling_.clear();
      return;
    }
    std::swap(filling_, handed_);
    has_handed_ = true;
    changed_.notify_all();
  }

  // With `rethrow`, a failure of the converter's thread (memory exhausted) is thrown here.
  void stop(bool rethrow) {
    if (!worker_.joinable()) return;
    if (!filling_.empty()) hand_over();
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    }
    worker_.join();
    if (rethrow && failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  void convert() {
    try {
      // On this thread, so that the heap it readies is the one its strings come from.
      converter_.prepare(string_bytes);
      std::vector<RawFile> batch;
      batch.reserve(kBatch);
      while (true) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return has_handed_ || ended_; });
          if (!has_handed_) return;
          std::swap(batch, handed_);
          has_handed_ = false;
          changed_.notify_all();
        }
        for (const RawFile& raw : batch) converter_.take(raw);
        batch.clear();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      stopped_ = true;
      changed_.notify_all();
    }
  }

  RecordConverter converter_;
  std::vector<RawFile> filling_;  // the reader's
  std::vector<RawFile> handed_;   // between the two, under the mutex
  std::mutex mutex_;
  std::condition_variable changed_;
  bool has_handed_ = false;
  bool ended_ = false;    // the reader has handed over every batch
  bool stopped_ = false;  // the converter's thread failed
  std::exception_ptr failure_;
  std::thread worker_;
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
  // Below this a thread costs more than it saves.
  constexpr std::size_t kConvertOnThread = 1u << 20;
  patch.contained.on_thread = patch.direct.on_thread = document.size() >= kConvertOnThread;
  auto read = read_patch(reader, patch);
  if (read) read = reader.finish();
  RecordConverter& contained = patch.contained.finish();
  RecordConverter& direct = patch.direct.finish();
  if (!read) {
    if (auto shape = prescan_xml(document, "patch"); !shape) return std::unexpected(std::move(shape.error()));
    return std::unexpected(std::move(read.error()));
  }

  if (patch.contained.count > 0 && patch.direct.count > 0) return std::unexpected("Ambiguous file containers");
  const RecordList& chosen_list = patch.contained.count > 0 ? patch.contained : patch.direct;
  if (chosen_list.count == 0 || chosen_list.count > kMaxFileRecords) return std::unexpected("Invalid file count");
  RecordConverter& chosen = patch.contained.count > 0 ? contained : direct;
  if (chosen.fault) return std::unexpected(std::move(*chosen.fault));

  BaseManifest manifest;
  manifest.version = std::move(patch.version);
  manifest.date = std::move(patch.date);
  manifest.files = std::move(chosen.files);
  return manifest;
}

}  // namespace mirval
