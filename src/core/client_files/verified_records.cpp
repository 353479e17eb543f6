/*
 * Keeps file records in one array, their paths end to end in one string, and a hash table of array
 * positions over both. insert() makes room through grow() and updates the table at once, while
 * append() fills only the array and leaves the table to index_appended(). indexed_ counts the
 * leading records the table covers. Lookups hand out views into the array, which end when it moves
 * or the record changes.
 */
#include "core/client_files/verified_records.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/memory.h"

namespace mirval {
namespace {

// A record is found only by the hash it was added with, so all hashes used here come from this
// function.
std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

void VerifiedRecords::reserve(std::size_t count, std::size_t path_bytes) {
  if (count > records_.capacity()) {
    records_.reserve(count);
    platform::advise_huge_pages(records_.data(), count * sizeof(Record));
  }
  if (path_bytes > paths_.capacity()) {
    paths_.reserve(path_bytes);
    platform::advise_huge_pages(paths_.data(), path_bytes);
  }
  if (index_ && index_->most() >= count) return;
  index_.emplace(std::max<std::size_t>(count, 8));
  // A new table starts empty. Only the first indexed_ records go back in; those appended after
  // them wait for index_appended(), which would otherwise meet them as duplicates.
  for (std::size_t i = 0; i < indexed_; ++i) index(i, hash_of(path_of(records_[i])));
}

std::optional<std::size_t> VerifiedRecords::index_of(std::string_view path, std::size_t hash) const {
  if (!index_) return std::nullopt;
  return index_->find(hash, [&](std::size_t other) { return path_of(records_[other]) == path; });
}

bool VerifiedRecords::index(std::size_t index, std::size_t hash) {
  const std::string_view path = path_of(records_[index]);
  return index_->add(index, hash, [&](std::size_t other) { return path_of(records_[other]) == path; });
}

std::optional<CachedFileView> VerifiedRecords::find(std::string_view path) const {
  const auto found = index_of(path, hash_of(path));
  if (!found) return std::nullopt;
  return records_[*found].view();
}

CachedFileView VerifiedRecords::at(std::string_view path) const {
  auto found = find(path);
  if (!found) throw std::out_of_range("no verified record for this path");
  return *found;
}

void VerifiedRecords::grow() {
  // A full table with 100 records asks for 200; the first insert into an empty store asks for 8.
  if (!index_ || records_.size() + 1 > index_->most()) reserve(std::max<std::size_t>(records_.size() * 2, 8));
}

VerifiedRecords::Record VerifiedRecords::make_record(const CachedFileView& file) {
  if (file.hash.size() > kMostHashSize) throw std::length_error("verified records: digest too long");
  Record record;
  record.size = file.size;
  record.modified = file.modified;
  record.hash_size = static_cast<std::uint8_t>(file.hash.size());
  std::copy(file.hash.begin(), file.hash.end(), record.hash.begin());
  return record;
}

void VerifiedRecords::add_record(std::string_view path, const CachedFileView& file) {
  if (paths_.size() + path.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("verified records: paths too long");
  }
  // Both length checks come before the first change, so a refused record leaves the store as it
  // was. path_at is taken before the path is appended: after 10 bytes of paths, a new path of 5
  // gets path_at 10 and path_size 5.
  Record record = make_record(file);
  record.path_at = static_cast<std::uint32_t>(paths_.size());
  record.path_size = static_cast<std::uint32_t>(path.size());
  records_.push_back(record);
  paths_.append(path);
}

bool VerifiedRecords::insert(std::string_view path, const CachedFileView& record) {
  // Ensures that index_ exists for index() below. It may move the records, so views given out
  // earlier can end even when the path is already held.
  grow();
  const std::size_t hash = hash_of(path);
  if (index_of(path, hash)) return false;
  add_record(path, record);
  index(records_.size() - 1, hash);
  indexed_ = records_.size();
  return true;
}

void VerifiedRecords::append(std::string_view path, const CachedFileView& record) { add_record(path, record); }

bool VerifiedRecords::index_appended() {
  const std::size_t count = records_.size();
  reserve(count);
  // Every record's hash first, then each added while the table's memory for a record a
  // little further on is fetched: the places are scattered over the whole table, and
  // waiting for each in turn would cost a trip to memory per record.
  constexpr std::size_t kAhead = 16;
  // Holds hashes of the new records only: with 100 indexed and 150 held, hashes[0] belongs to
  // record 100, and adding that one prefetches for record 116.
  std::vector<std::size_t> hashes(count - indexed_);
  for (std::size_t i = indexed_; i < count; ++i) hashes[i - indexed_] = hash_of(path_of(records_[i]));
  bool distinct = true;
  for (std::size_t i = indexed_; i < count; ++i) {
    if (i + kAhead < count) index_->prefetch(hashes[i + kAhead - indexed_]);
    if (!index(i, hashes[i - indexed_])) distinct = false;
  }
  indexed_ = count;
  return distinct;
}

bool VerifiedRecords::assign(std::string_view path, const CachedFileView& record) {
  const auto found = index_of(path, hash_of(path));
  if (!found) return insert(path, record);
  Record& held = records_[*found];
  if (held.view() == record) return false;
  Record changed = make_record(record);
  // make_record() leaves the path fields at 0. The path text is already in paths_, so the new
  // record takes over its place there.
  changed.path_at = held.path_at;
  changed.path_size = held.path_size;
  held = changed;
  return true;
}

void VerifiedRecords::clear() { *this = VerifiedRecords(); }

void VerifiedRecords::swap(VerifiedRecords& other) noexcept {
  // The four members refer to each other by position and must change hands together.
  std::swap(paths_, other.paths_);
  std::swap(records_, other.records_);
  std::swap(index_, other.index_);
  std::swap(indexed_, other.indexed_);
}

std::vector<std::pair<std::string, CachedFile>> VerifiedRecords::list() const {
  std::vector<std::pair<std::string, CachedFile>> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.emplace_back(std::string(path_of(record)), record.view().to_file());
  return out;
}

}  // namespace mirval
