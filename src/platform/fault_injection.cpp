/*
 * Keeps the tables that let tests fail or delay chosen platform operations. Tests fill them
 * through `inject` and `slow_down`; the operations call `should_fail`, which sleeps, counts the
 * call and then looks for a rule that fires. One mutex guards the rules, the slowings and the
 * counts, and `clear` empties the three together.
 */
#include "platform/fault_injection.h"

#ifdef MIRVAL_TEST_HOOKS

#include <array>
#include <mutex>
#include <thread>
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

struct Slowing {
  Op op;
  std::chrono::milliseconds delay;
  std::string path_part;
};

std::vector<Slowing>& slowings() {
  static std::vector<Slowing> list;
  return list;
}

// Sized by the last enumerator: `List` is 14, giving 15 slots. An operation added after `List`
// would index past the end unless this bound changes too.
std::array<int, static_cast<std::size_t>(Op::List) + 1>& call_counts() {
  static std::array<int, static_cast<std::size_t>(Op::List) + 1> counts{};
  return counts;
}

}  // namespace

// With `nth` 3 and `times` 2, `skip` starts at 2: calls 1 and 2 pass, 3 and 4 fail, and 5 passes
// again.
void inject(Op op, int error, int nth, std::string path_part, int times) {
  std::lock_guard lock(rules_mutex());
  rules().push_back(Rule{op, error, nth > 0 ? nth - 1 : 0, times, std::move(path_part)});
}

void slow_down(Op op, std::chrono::milliseconds delay, std::string path_part) {
  std::lock_guard lock(rules_mutex());
  slowings().push_back(Slowing{op, delay, std::move(path_part)});
}

void clear() {
  std::lock_guard lock(rules_mutex());
  rules().clear();
  slowings().clear();
  call_counts().fill(0);
}

int calls(Op op) {
  std::lock_guard lock(rules_mutex());
  return call_counts()[static_cast<std::size_t>(op)];
}

int should_fail(Op op, const std::filesystem::path& path) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(rules_mutex());
    for (const Slowing& slowing : slowings()) {
      if (slowing.op == op && (slowing.path_part.empty() || path.native().find(slowing.path_part) != std::string::npos)) {
        // Matching slowings add up: 5 ms and 10 ms delay the call by 15 ms.
        delay += slowing.delay;
      }
    }
  }
  // The slow call takes its time outside the table, as a slow disk holds only its caller.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(rules_mutex());
  ++call_counts()[static_cast<std::size_t>(op)];
  // The first rule that fires ends the search, so rules behind it neither see this call nor count
  // it against their `skip`.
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
