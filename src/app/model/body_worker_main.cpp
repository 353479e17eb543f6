#include "app/model/body_worker_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/model/body_worker_protocol.h"
#include "app/model/update_body.h"
#include "platform/process.h"

namespace mirval::app {
namespace {

// Reads exactly `size` bytes; false at the end of the stream or on a failure.
bool read_exactly(platform::PipeEnd& input, std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    auto read = input.read(std::span<char>(out.data() + got, size - got));
    if (!read || *read == 0) return false;
    got += *read;
  }
  return true;
}

#ifdef MIRVAL_TEST_HOOKS
// Tests make the parser fail: a body holding the text of MIRVAL_BODY_WORKER_CRASH ends the
// worker as a crash would; one holding that of MIRVAL_BODY_WORKER_SPIN keeps it busy.
void injected_fault(const std::string& body) {
  const char* crash = std::getenv("MIRVAL_BODY_WORKER_CRASH");
  if (crash != nullptr && *crash != '\0' && body.find(crash) != std::string::npos) ::kill(::getpid(), SIGSEGV);
  const char* spin = std::getenv("MIRVAL_BODY_WORKER_SPIN");
  if (spin != nullptr && *spin != '\0' && body.find(spin) != std::string::npos) {
    std::atomic<unsigned long> turns = 0;
    for (;;) turns.fetch_add(1, std::memory_order_relaxed);
  }
}
#else
void injected_fault(const std::string&) {}
#endif

// The worker ends with its launcher whatever state it is in: a stopped worker runs none of
// its threads, but the system still delivers SIGKILL to it when its parent ends. The launcher
// may have ended before the request was made, the worker then being another process's child
// already: it ends at once.
void end_with_launcher() {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* owner = std::getenv(std::string(kBodyWorkerOwnerVariable).c_str());
  if (owner == nullptr) return;
  const std::string_view text(owner);
  pid_t launcher = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), launcher);
  if (error != std::errc() || end != text.data() + text.size() || launcher != ::getppid()) ::_exit(0);
}

}  // namespace

int run_update_body_worker(int input_fd, int output_fd) {
  end_with_launcher();
  ::signal(SIGPIPE, SIG_IGN);
  // A launcher that has gone never reads the answer: the worker ends with it, whatever it
  // is rendering. Only a hang-up wakes the watch (it asks for no events).
  std::thread([input_fd] {
    pollfd watched{input_fd, 0, 0};
    while (::poll(&watched, 1, -1) < 0 || (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
    }
    ::_exit(0);
  }).detach();
  platform::PipeEnd input(input_fd);
  platform::PipeEnd output(output_fd);
  if (!output.write_all(frame(kBodyWorkerHello))) return 2;
  std::string header;
  std::string payload;
  for (;;) {
    if (!read_exactly(input, header, kFrameHeaderBytes)) return 0;
    const std::uint32_t length = frame_length(header);
    if (length > kMaxBodyRequestBytes || !read_exactly(input, payload, length)) return 2;
    std::optional<BodyRequest> request = decode_body_request(payload);
    if (!request) return 2;
    injected_fault(request->body);
    // The body is a string of its own, ending in a NUL as the launcher's strings do.
    const UpdateBody rendered = render_update_body(request->title, request->body);
    if (!output.write_all(frame(encode_update_body(rendered)))) return 2;
  }
}

}  // namespace mirval::app
