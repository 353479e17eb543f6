#include "support/child_process.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace mirval::test {
namespace {

std::string read_all(platform::PipeEnd& end) {
  std::string out;
  char buffer[4096];
  while (end.is_open()) {
    auto got = end.read(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
  platform::ChildSetup setup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Pipe);
  for (const std::string& entry : extra_env) {
    const auto eq = entry.find('=');
    setup.environment.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  auto started = platform::start_process({program, args, {}}, setup);
  if (!started) throw std::runtime_error("start " + program.string() + ": " + platform::io_error_text(started.error()));
  started_ = std::move(*started);
}

ChildProcess::~ChildProcess() { started_.process.terminate_and_wait(); }

void ChildProcess::signal(int number) const {
  if (started_.process.is_valid() && !started_.process.exit_status()) {
    ::kill(static_cast<pid_t>(started_.process.id()), number);
  }
}

void ChildProcess::write_input(std::string_view bytes) {
  if (!started_.input.write_all(bytes)) throw std::runtime_error("write to child failed");
}

void ChildProcess::close_input() { started_.input.close(); }
void ChildProcess::close_output() { started_.output.close(); }

std::string ChildProcess::read_output_line() {
  std::string line;
  char c;
  while (started_.output.is_open()) {
    auto got = started_.output.read({&c, 1});
    if (!got || *got == 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

bool ChildProcess::ended() {
  const auto running = started_.process.try_wait();
  return !running || !*running;
}

int ChildProcess::wait() {
  auto status = started_.process.wait();
  return status ? *status : -1;
}

std::string ChildProcess::read_remaining_output() { return read_all(started_.output); }
std::string ChildProcess::read_error() { return read_all(started_.error); }

bool process_runs(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace mirval::test
