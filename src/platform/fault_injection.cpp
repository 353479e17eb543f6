#include "platform/fault_injection.h"

#ifdef MIRVAL_TEST_HOOKS

#include <mutex>
#include <vector>

namespace mirval::platform::fault {
namespace {

struct Rule {
  Op op;
  int error;
  int skip;  // matching calls still to let through
  int times;
  std::string path_part;
};

std::mutex& rules_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Rule>& rules() {
  static std::vector<Rule> list;
  return list;
}

}  // namespace

void inject(Op op, int error, int nth, std::string path_part, int times) {
  std::lock_guard lock(rules_mutex());
  rules().push_back(Rule{op, error, nth > 0 ? nth - 1 : 0, times, std::move(path_part)});
}

void clear() {
  std::lock_guard lock(rules_mutex());
  rules().clear();
}

int should_fail(Op op, const std::filesystem::path& path) {
  std::lock_guard lock(rules_mutex());
  for (Rule& rule : rules()) {
    if (rule.op != op || rule.times <= 0) continue;
    if (!rule.path_part.empty() && path.native().find(rule.path_part) == std::string::npos) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    --rule.times;
    return rule.error;
  }
  return 0;
}

}  // namespace mirval::platform::fault

#endif
