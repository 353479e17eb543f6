#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace mirval::test {

// A Windows thread's usual stack: readers of outside input must work within it.
inline constexpr std::size_t kSmallStackBytes = 1024 * 1024;

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end; an
// exception thrown by `body` is thrown again here. std::thread cannot choose its stack size.
void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = kSmallStackBytes);

// A JSON value nested `depth` levels deep (arrays, and now and then an object, each holding the
// next), complete and well formed, for readers that must refuse it without deep recursion.
std::string deeply_nested_json(std::size_t depth);

}  // namespace mirval::test
