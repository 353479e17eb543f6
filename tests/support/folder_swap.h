#pragma once

// What another program racing the launcher does to a folder: moves it aside and puts a
// link to somewhere else in its place, at the instant a race point names.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace mirval::test {

// Everything under `root`: each file's relative path with its content, each folder's
// relative path followed by "/" (links are listed as such, not followed).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// While alive, the first time the code reaches the race point `point`, `folder` is moved to
// `aside` and a link to `outside` is put in its place.
class SwapAtRacePoint {
 public:
  SwapAtRacePoint(std::string point, std::filesystem::path folder, std::filesystem::path aside,
                  std::filesystem::path outside);
  ~SwapAtRacePoint();
  SwapAtRacePoint(const SwapAtRacePoint&) = delete;
  SwapAtRacePoint& operator=(const SwapAtRacePoint&) = delete;

  bool swapped() const { return swapped_; }
  // Takes the link away again (the other program is gone).
  void remove_link() const;

 private:
  std::filesystem::path folder_;
  bool swapped_ = false;
};

}  // namespace mirval::test
