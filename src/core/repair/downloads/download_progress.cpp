/*
 * Keeps a weight, a byte count and a done mark for each file, in three lists that share one index,
 * and folds them into a percentage. The weights are fixed when the record is built; afterwards
 * only bytes and done marks change. Nothing here locks, so callers on several threads must guard
 * the record themselves.
 */
#include "core/repair/downloads/download_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirval {

namespace {

// Converting a double outside the target range is undefined, so both ends are handled first. The
// negated test also sends NaN to 0.
std::uint64_t weight_as_bytes(double weight) {
  if (!(weight > 0)) return 0;
  if (weight >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(weight);
}

}  // namespace

std::uint64_t download_size_of(const FileEntry& entry) {
  return entry.compressed_size != 0 ? entry.compressed_size : entry.original_size;
}

DownloadProgress DownloadProgress::new_for(const std::vector<FileEntry>& entries) {
  double sum = 0;
  std::size_t non_zero = 0;
  for (const FileEntry& entry : entries) {
    if (std::uint64_t size = download_size_of(entry); size != 0) {
      sum += static_cast<double>(size);
      ++non_zero;
    }
  }
  // A file of unknown size gets the mean of the known ones: sizes 100, 300 and 0 give weights 100,
  // 300 and 200, total 600. With no known size each file weighs 1.
  const double mean = non_zero == 0 ? 1.0 : sum / static_cast<double>(non_zero);
  DownloadProgress progress;
  progress.files_.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    const std::uint64_t size = download_size_of(entry);
    progress.files_.push_back({entry.path, size != 0 ? static_cast<double>(size) : mean});
    progress.total_ += progress.files_.back().weight;
  }
  progress.bytes_.assign(entries.size(), 0);
  progress.done_.assign(entries.size(), false);
  return progress;
}

void DownloadProgress::set_bytes_at(std::size_t index, std::uint64_t bytes) {
  if (index >= files_.size()) return;
  // The count replaces the earlier one, so it may go down. Capping it at the weight keeps one file
  // from using up another's share.
  bytes_[index] = std::min(bytes, weight_as_bytes(files_[index].weight));
}

void DownloadProgress::mark_done_at(std::size_t index) {
  if (index >= files_.size()) return;
  done_[index] = true;
  bytes_[index] = weight_as_bytes(files_[index].weight);
}

void DownloadProgress::set_bytes(std::string_view name, std::uint64_t bytes) {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const File& file) { return file.name == name; });
  if (it != files_.end()) set_bytes_at(static_cast<std::size_t>(it - files_.begin()), bytes);
}

void DownloadProgress::mark_done(std::string_view name) {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const File& file) { return file.name == name; });
  if (it != files_.end()) mark_done_at(static_cast<std::size_t>(it - files_.begin()));
}

std::uint8_t overall_percent(const DownloadProgress& progress) {
  const double total = progress.total();
  // An empty plan has total 0 and would otherwise divide by zero.
  if (!(total > 0)) return 0;
  double finished = 0;
  double progressed = 0;
  for (std::size_t i = 0; i < progress.files().size(); ++i) {
    const double weight = progress.files()[i].weight;
    if (progress.done()[i]) {
      finished += weight;
      progressed += weight;
    } else {
      progressed += static_cast<double>(progress.bytes()[i]);
    }
  }
  // With two files of weight 100, one done and one at 60 bytes, this is 10 + 144 = 154 of 200, so
  // 77 %. A single file fully received but not yet marked done stands at 90 %.
  const double value = finished * 0.09999999999999998 + progressed * 0.9;
  const double percent = std::clamp(std::round(value / total * 100.0), 0.0, 255.0);
  return static_cast<std::uint8_t>(std::min(percent, 100.0));
}

}  // namespace mirval
