/*
 * Runs a test's work on a pthread whose stack size the caller picks, and builds deeply nested JSON
 * to try readers on such a stack. The caller blocks until the thread ends, so the work may refer
 * to the caller's locals.
 */
#include "support/small_stack.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace mirval::test {
namespace {

// Lives on the caller's stack and is shared with the thread without a lock: the caller reads
// `failure` only after the join.
struct Work {
  const std::function<void()>* body;
  std::exception_ptr failure;
};

void* run_work(void* argument) {
  auto* work = static_cast<Work*>(argument);
  try {
    (*work->body)();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is kept for the
    // caller to rethrow.
    work->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) throw std::runtime_error("pthread_attr_init failed");
  Work work{&body, nullptr};
  pthread_t thread;
  // The pthread calls return their error number, and a size the system refuses (too small, say)
  // skips the start.
  int error = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0) error = ::pthread_create(&thread, &attributes, run_work, &work);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start a thread with a stack of " + std::to_string(stack_bytes));
  ::pthread_join(thread, nullptr);
  if (work.failure) std::rethrow_exception(work.failure);
}

std::string deeply_nested_json(std::size_t depth) {
  // Mostly arrays (two bytes a level, so 200,000 levels fit a 1 MiB page), with an object
  // every 64 levels whose key has a sibling after the nested value.
  auto object_at = [](std::size_t level) { return level % 64 == 0; };
  std::string text;
  // An object level costs 5 bytes to open and 7 to close, hence the 12.
  text.reserve(depth * 2 + depth / 64 * 12 + 16);
  for (std::size_t level = 0; level < depth; ++level) text += object_at(level) ? R"({"k":)" : "[";
  text += "1";
  // Closes from the deepest level outwards: depth 2 gives {"k":[1],"z":0}, and depth 0 just 1.
  for (std::size_t level = depth; level-- > 0;) text += object_at(level) ? R"(,"z":0})" : "]";
  return text;
}

}  // namespace mirval::test
