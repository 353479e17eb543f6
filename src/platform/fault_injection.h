#pragma once

// Fault injection for tests: makes the Nth call of a platform operation, optionally on
// a path containing a given text, fail with a chosen errno. Tests run as root in CI, so
// permission failures (and Windows share-mode refusals) can only be provoked this way.
// Compiled into test builds only; elsewhere `should_fail` is a constant 0.

#include <chrono>
#include <filesystem>
#include <string>

namespace mirval::platform::fault {

// Runtime: building an asynchronous runtime (its event queue); Tls: building a TLS client
// configuration. Both take a label in place of a path. Reap: waiting for a supervised child
// to be collected (the wait fails as one whose end the system holds up would), no path.
enum class Op { Open, Read, Write, Flush, Rename, Unlink, RemoveDir, CreateDir, Metadata, Statvfs, Lock, Runtime, Tls, Reap, List };

#ifdef MIRVAL_TEST_HOOKS

// From the `nth` matching call on (1 = the next one), the next `times` matching calls of
// `op` fail with `error`. `path_part` empty matches every path.
void inject(Op op, int error, int nth = 1, std::string path_part = {}, int times = 1);
// From now on every matching call of `op` takes `delay` longer, on the thread that makes it (a
// disk whose flushes are slow, say). `path_part` empty matches every path.
void slow_down(Op op, std::chrono::milliseconds delay, std::string path_part = {});
// Forgets every injected fault and every slowing.
void clear();
// The errno the current call must fail with, or 0. Counts the call.
int should_fail(Op op, const std::filesystem::path& path);
// The calls of `op` since the last `clear` (or the start), whether they failed or not:
// how many flushes an operation costs, for instance.
int calls(Op op);

#else

inline int should_fail(Op, const std::filesystem::path&) { return 0; }

#endif

}  // namespace mirval::platform::fault
