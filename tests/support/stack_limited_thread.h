#pragma once

// Runs work on a thread with a stack of a given size, such as a Windows thread's usual
// 1 MiB: std::thread takes the system's default (often 8 MiB), which hides deep recursion.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace mirval::test {

// Runs `work` to its end on a new thread with `stack_bytes` of stack; an exception it throws
// is thrown again here.
inline void run_on_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } call{&work, nullptr};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw std::runtime_error("pthread_attr_init failed");
  const int sized = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  const int started = sized != 0 ? sized : pthread_create(&thread, &attributes, [](void* raw) -> void* {
    auto* c = static_cast<Call*>(raw);
    try {
      (*c->work)();
    } catch (...) {
      c->failure = std::current_exception();
    }
    return nullptr;
  }, &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("no thread with a stack of " + std::to_string(stack_bytes) + " bytes");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace mirval::test
