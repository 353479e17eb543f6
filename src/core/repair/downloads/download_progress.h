#pragma once

// The progress of one plan's downloads as one percentage: every file weighs its transport
// size; received bytes fill the scale up to 90 % and each finished file adds its share of
// the remaining 10 %.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"

namespace mirval {

class DownloadProgress {
 public:
  struct File {
    std::string name;  // the entry's client path
    double weight = 0;
  };

  static DownloadProgress new_for(const std::vector<FileEntry>& entries);

  // Both change the first file of that name and ignore a name that is not in the plan.
  void set_bytes(std::string_view name, std::uint64_t bytes);
  void mark_done(std::string_view name);
  // The same by position in the plan (names are unique in a plan).
  void set_bytes_at(std::size_t index, std::uint64_t bytes);
  void mark_done_at(std::size_t index);

  const std::vector<File>& files() const { return files_; }
  const std::vector<std::uint64_t>& bytes() const { return bytes_; }
  const std::vector<bool>& done() const { return done_; }
  double total() const { return total_; }

 private:
  std::vector<File> files_;
  std::vector<std::uint64_t> bytes_;
  std::vector<bool> done_;
  double total_ = 0;
};

// 0 to 100.
std::uint8_t overall_percent(const DownloadProgress& progress);

// The size by which a file is weighed and given its time-out: the compressed size, or the
// original size when that is 0.
std::uint64_t download_size_of(const FileEntry& entry);

}  // namespace mirval
