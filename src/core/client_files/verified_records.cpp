#include "core/client_files/verified_records.h"

#include "platform/memory.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace mirval {
namespace {

std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }

}  // namespace

void VerifiedRecords::Free::operator()(Slot* slots) const { std::free(slots); }

void VerifiedRecords::reserve(std::size_t count, std::size_t path_bytes) {
  if (count > records_.capacity()) {
    records_.reserve(count);
    platform::advise_huge_pages(records_.data(), count * sizeof(Record));
  }
  if (path_bytes > paths_.capacity()) {
    paths_.reserve(path_bytes);
    platform::advise_huge_pages(paths_.data(), path_bytes);
  }
  // At most half the slots in use keeps the probes short.
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(count, 8) * 2);
  const std::size_t held = slots_ ? mask_ + 1 : 0;
  if (wanted <= held) return;
  // Zero-filled, in huge pages when large: the probes land anywhere in the table.
  std::unique_ptr<Slot[], Free> fresh(static_cast<Slot*>(platform::allocate_zeroed(wanted * sizeof(Slot))));
  if (!fresh) throw std::bad_alloc();
  const std::unique_ptr<Slot[], Free> old = std::exchange(slots_, std::move(fresh));
  mask_ = wanted - 1;
  for (std::size_t i = 0; i < held; ++i) {
    if (old[i].index == 0) continue;
    const std::string_view path = path_of(records_[old[i].index - 1]);
    slot_of(path, hash_of(path)) = old[i];
  }
}

VerifiedRecords::Slot& VerifiedRecords::slot_of(std::string_view path, std::size_t hash) const {
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    Slot& slot = slots_[at];
    if (slot.index == 0 || (slot.tag == tag && path_of(records_[slot.index - 1]) == path)) return slot;
  }
}

std::optional<CachedFileView> VerifiedRecords::find(std::string_view path) const {
  if (!slots_) return std::nullopt;
  const Slot& slot = slot_of(path, hash_of(path));
  if (slot.index == 0) return std::nullopt;
  return records_[slot.index - 1].view();
}

CachedFileView VerifiedRecords::at(std::string_view path) const {
  auto found = find(path);
  if (!found) throw std::out_of_range("no verified record for this path");
  return *found;
}

void VerifiedRecords::grow() {
  if (!slots_ || (records_.size() + 1) * 2 > mask_ + 1) reserve(std::max<std::size_t>(records_.size() * 2, 8));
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
  Record record = make_record(file);
  record.path_at = static_cast<std::uint32_t>(paths_.size());
  record.path_size = static_cast<std::uint32_t>(path.size());
  records_.push_back(record);
  paths_.append(path);
}

bool VerifiedRecords::insert(std::string_view path, const CachedFileView& record) {
  grow();
  const std::size_t hash = hash_of(path);
  Slot& slot = slot_of(path, hash);
  if (slot.index != 0) return false;
  add_record(path, record);
  slot = Slot{tag_of(hash), static_cast<std::uint32_t>(records_.size())};
  indexed_ = records_.size();
  return true;
}

void VerifiedRecords::append(std::string_view path, const CachedFileView& record) { add_record(path, record); }

bool VerifiedRecords::index_appended() {
  const std::size_t count = records_.size();
  reserve(count);
  // Every record's hash first, then each placed while the table's memory for a record a
  // little further on is fetched: the places are scattered over the whole table, and
  // waiting for each in turn would cost a trip to memory per record.
  constexpr std::size_t kAhead = 16;
  std::vector<std::size_t> hashes(count - indexed_);
  for (std::size_t i = indexed_; i < count; ++i) hashes[i - indexed_] = hash_of(path_of(records_[i]));
  bool distinct = true;
  for (std::size_t i = indexed_; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&slots_[hashes[i + kAhead - indexed_] & mask_], 1);
    const std::size_t hash = hashes[i - indexed_];
    Slot& slot = slot_of(path_of(records_[i]), hash);
    if (slot.index != 0) {
      distinct = false;
      continue;
    }
    slot = Slot{tag_of(hash), static_cast<std::uint32_t>(i + 1)};
  }
  indexed_ = count;
  return distinct;
}

bool VerifiedRecords::assign(std::string_view path, const CachedFileView& record) {
  if (slots_) {
    const Slot& slot = slot_of(path, hash_of(path));
    if (slot.index != 0) {
      Record& held = records_[slot.index - 1];
      if (held.view() == record) return false;
      Record changed = make_record(record);
      changed.path_at = held.path_at;
      changed.path_size = held.path_size;
      held = changed;
      return true;
    }
  }
  return insert(path, record);
}

void VerifiedRecords::clear() { *this = VerifiedRecords(); }

void VerifiedRecords::swap(VerifiedRecords& other) noexcept {
  std::swap(paths_, other.paths_);
  std::swap(records_, other.records_);
  std::swap(slots_, other.slots_);
  std::swap(mask_, other.mask_);
  std::swap(indexed_, other.indexed_);
}

std::vector<std::pair<std::string, CachedFile>> VerifiedRecords::list() const {
  std::vector<std::pair<std::string, CachedFile>> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.emplace_back(std::string(path_of(record)), record.view().to_file());
  return out;
}

}  // namespace mirval
