#pragma once

// The body worker's side: the launcher's program started with `kBodyWorkerArgument` renders
// article bodies for the launcher, one request after the other, until its input ends. The
// Markdown parser runs here, so a fault of the parser ends only this process.

namespace mirval::app {

// Serves requests read from `input` with answers written to `output`; gives the process's
// exit code: 0 when the input ended, 2 on a malformed request or a failed write. Ends the
// process at once when `input` hangs up during a render (the launcher has gone).
int run_update_body_worker(int input, int output);

}  // namespace mirval::app
