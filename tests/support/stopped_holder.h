#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mirval::test {

// A second process that took the account store's locks as the store takes them (one open
// file each, an open-file-description write lock on the whole file) and was stopped there,
// as a hung second launcher is: the test program itself, started again. The constructor
// returns once the holder has stopped; a holder that could not take every lock fails the
// test. It dies, and its locks with it, at `end()`, on destruction, or when the test's
// process ends by any road.
class StoppedHolder {
 public:
  explicit StoppedHolder(const std::filesystem::path& lock);
  explicit StoppedHolder(const std::vector<std::filesystem::path>& locks);
  ~StoppedHolder();
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  // Whether the holder took every lock and stopped, for a test that cannot go on otherwise.
  bool stopped() const { return stopped_; }
  // Kills and collects the holder.
  void end();

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace mirval::test
