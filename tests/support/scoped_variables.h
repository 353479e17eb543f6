// Variables of this process's environment (which its children inherit) set or unset for a
// test and put back as they were when it ends, so that later tests and children of the same
// process meet none of the changes.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirval::test {

class ScopedVariables {
 public:
  ScopedVariables() = default;
  ~ScopedVariables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* before = std::getenv(name.c_str());
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables named, unset while the object lives.
class UnsetVariables : public ScopedVariables {
 public:
  UnsetVariables(std::initializer_list<const char*> names) {
    for (const char* name : names) unset(name);
  }
};

}  // namespace mirval::test
