#pragma once

// A process that this one did not start, such as one that an earlier run left behind, told
// apart from every process that had or will have its id. Windows names such a process by
// its id and its creation time; here the creation time is a start mark made of the
// identifier of the current boot and the process's start time since that boot, which no
// later process given the same id can share.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/io_error.h"

namespace mirval::platform {

struct ProcessIdentity {
  std::uint32_t id = 0;
  std::string start_mark;  // printable, without blanks
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process `id` while it exists (an ended child that is not yet
// collected included); NotFound when no process has that id.
IoResult<ProcessIdentity> process_identity(std::uint32_t id);

enum class EndedProcess {
  Gone,          // no process has this identity: it ended, or its id names another one now
  Ended,         // it was ended and is gone
  StillRunning,  // it was told to end and had not ended within the limit
};

// Ends the process with `identity` at once (SIGKILL, as TerminateProcess does) and waits up
// to `limit` for its end. The process is opened by its id before its identity is compared,
// and ended through that handle, so that another process that takes over the id meanwhile
// is never touched.
IoResult<EndedProcess> end_process(const ProcessIdentity& identity, std::chrono::milliseconds limit);

}  // namespace mirval::platform
