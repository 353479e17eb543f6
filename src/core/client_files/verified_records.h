#pragma once

// The records of a verified-files cache in memory, keyed by safe client path. A check looks
// up every file of the client here, from several threads at once, and a cache may hold
// 200,000 records: the paths live in one block of text and the records in one array, found
// through an open-addressing table of indices (IndexSet), so that loading costs no
// allocation per path, a lookup touches two or three places in memory instead of a chain of
// nodes, and freeing the whole is a few calls instead of one per string and node. The
// digests are held in the records themselves, so a record costs no allocation either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/distinct_texts.h"
#include "platform/metadata.h"

namespace mirval {

// One verified file: its digest, size and last-write time when it was proven.
struct CachedFile {
  std::string hash;  // 64 lower-case hexadecimal digits once loaded
  std::uint64_t size = 0;
  platform::FileTime modified;  // last write as the file system reports it

  bool operator==(const CachedFile&) const = default;
};

// A verified file as a record store holds it: valid while the store stays unchanged.
struct CachedFileView {
  std::string_view hash;
  std::uint64_t size = 0;
  platform::FileTime modified;

  CachedFileView() = default;
  CachedFileView(std::string_view hash, std::uint64_t size, platform::FileTime modified)
      : hash(hash), size(size), modified(modified) {}
  // Implicit, so that a record just proven passes wherever a held one does.
  CachedFileView(const CachedFile& file) : hash(file.hash), size(file.size), modified(file.modified) {}

  CachedFile to_file() const { return CachedFile{std::string(hash), size, modified}; }
  bool operator==(const CachedFileView& other) const = default;
  bool operator==(const CachedFile& file) const { return *this == CachedFileView(file); }
};

class VerifiedRecords {
 public:
  VerifiedRecords() = default;
  VerifiedRecords(VerifiedRecords&&) noexcept = default;
  VerifiedRecords& operator=(VerifiedRecords&&) noexcept = default;

  // Room for `count` records whose paths take `path_bytes` in all, without growing.
  void reserve(std::size_t count, std::size_t path_bytes = 0);

  // The record of `path`, if any. Safe from several threads while nothing is added.
  std::optional<CachedFileView> find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path).has_value(); }
  // The record of `path`; throws std::out_of_range when there is none.
  CachedFileView at(std::string_view path) const;

  // Records hold digests of at most this many characters (a SHA-256 in hexadecimal);
  // adding a longer one throws std::length_error.
  static constexpr std::size_t kMostHashSize = 64;

  // Adds the record of `path`; false (and nothing changes) when `path` has one already.
  bool insert(std::string_view path, const CachedFileView& record);
  // Sets the record of `path`, adding it when missing; false when it was already equal.
  bool assign(std::string_view path, const CachedFileView& record);

  // Adds the record of `path` without looking for it: many records read at once are found
  // faster by index_appended() afterwards, which fetches the table's memory ahead of use.
  // find() and the others must not be called until then.
  void append(std::string_view path, const CachedFileView& record);
  // Makes the records appended since the last call findable; false when a path among them
  // was already held or came twice (the records are then in no order to be used: clear()).
  bool index_appended();

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void clear();
  void swap(VerifiedRecords& other) noexcept;

  // Every record with its path, in the order they were added.
  std::vector<std::pair<std::string, CachedFile>> list() const;

 private:
  struct Record {
    std::uint32_t path_at = 0;
    std::uint32_t path_size = 0;
    std::uint64_t size = 0;
    platform::FileTime modified;
    std::uint8_t hash_size = 0;
    std::array<char, kMostHashSize> hash{};

    CachedFileView view() const { return {std::string_view(hash.data(), hash_size), size, modified}; }
  };

  std::string_view path_of(const Record& record) const {
    return std::string_view(paths_).substr(record.path_at, record.path_size);
  }
  // The record that holds `path`, if any, by the path's hash.
  std::optional<std::size_t> index_of(std::string_view path, std::size_t hash) const;
  // Adds records_[index], whose path has hash `hash`, to the index; false when another
  // record holds its path.
  bool index(std::size_t index, std::size_t hash);
  void grow();

  static Record make_record(const CachedFileView& file);
  void add_record(std::string_view path, const CachedFileView& record);

  std::string paths_;  // every path, one after the other
  std::vector<Record> records_;
  std::optional<IndexSet> index_;  // of records_ by path
  std::size_t indexed_ = 0;         // records_ before this are in the index
};

}  // namespace mirval
