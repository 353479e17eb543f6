// libFuzzer target: an article body as the launcher renders it, in its body worker (this
// program, started with the worker's argument). For any text the launcher gets blocks whose
// ranges lie inside their text on character boundaries, and the window's pieces of each block
// put the text back together; a body the worker crashed on or ran over its budget with is
// shown as written. The launcher survives both, so neither fails the run: the body is kept
// under MIRVAL_FUZZ_KEEP as a case to look at and to check in among the seeds, and one the
// worker crashed on also in the growing corpus, which replays it through the worker on every
// later run. (A body over its budget costs its budget on each replay, so it stays out.)
//
// The parser runs in the worker, so the coverage that guides the search is the worker's: after
// each rendered body its counters are read out of it and added to this process's. Inputs
// grow by repeating themselves, up to the page's limit, so that a shape that costs the parser
// more than linear time reaches a size where it runs over its budget.

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/body_worker.h"
#include "app/model/body_worker_main.h"
#include "app/model/body_worker_protocol.h"
#include "app/model/update_body.h"
#include "core/common/unicode.h"
#include "platform/executable_path.h"
#include "support/hostile_markdown.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using mirval::app::BodyRenderEnd;
using mirval::app::BodyWorker;
using mirval::app::BodyWorkerOptions;

void require(bool condition) {
  if (!condition) std::abort();
}

bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

template <class Range>
void require_inside(const mirval::app::UpdateBlock& block, const Range& range) {
  require(range.start < range.end && range.end <= block.text.size());
}

BodyWorker& worker() {
  static BodyWorker* const one = [] {
    auto self = mirval::platform::current_executable_path();
    require(self.has_value());
    return new BodyWorker(BodyWorkerOptions{.program = *self});
  }();
  return *one;
}

// The program's edge counters, found by their section in the program file (naming the
// section's bounds here would clash with the instrumentation's own). The program is linked at a
// fixed address, so the section's address is where they lie, here and in the worker; none for
// a program that is not.
std::span<std::uint8_t> edge_counters() {
  std::ifstream file("/proc/self/exe", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return {};
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_EXEC ||
      header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > image.size() ||
      header.e_shstrndx >= header.e_shnum) {
    return {};
  }
  auto section = [&](std::size_t index) {
    Elf64_Shdr entry;
    std::memcpy(&entry, image.data() + header.e_shoff + index * sizeof entry, sizeof entry);
    return entry;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr entry = section(i);
    if (names.sh_offset + entry.sh_name >= image.size()) continue;
    if (std::string_view(image.data() + names.sh_offset + entry.sh_name) == "__sancov_cntrs") {
      return {reinterpret_cast<std::uint8_t*>(entry.sh_addr), entry.sh_size};
    }
  }
  return {};
}

// Adds the worker's counters to this process's and clears them there, so that the next body
// counts alone. A system that does not let a process read its child's memory leaves the search
// without the worker's coverage, as a blind one.
void take_worker_coverage(std::uint32_t pid) {
  static const std::span<std::uint8_t> counters = edge_counters();
  if (counters.empty()) return;
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const int memory = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (memory < 0) return;
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(counters.data()));
  std::vector<std::uint8_t> worker(counters.size());
  if (::pread(memory, worker.data(), worker.size(), at) == static_cast<ssize_t>(worker.size())) {
    for (std::size_t i = 0; i < counters.size(); ++i) {
      const unsigned sum = counters[i] + worker[i];
      counters[i] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
    }
    std::fill(worker.begin(), worker.end(), 0);
    (void)::pwrite(memory, worker.data(), worker.size(), at);
  }
  ::close(memory);
}

// Keeps a body the worker did not render under MIRVAL_FUZZ_KEEP, named by how it ended, and
// one it crashed on in the corpus that later runs start from.
void keep(std::string_view body, bool crashed) {
  const char* how = crashed ? "worker-failed" : "over-budget";
  const std::size_t hash = std::hash<std::string_view>{}(body);
  char name[64];
  std::snprintf(name, sizeof name, "update_body-%s-%016zx", how, hash);
  for (const char* variable : {"MIRVAL_FUZZ_KEEP", crashed ? "MIRVAL_FUZZ_CORPUS" : ""}) {
    const char* folder = *variable == '\0' ? nullptr : std::getenv(variable);
    if (folder == nullptr || *folder == '\0') continue;
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    std::ofstream(path, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::fprintf(stderr, "update_body: %zu bytes %s; kept as %s\n", body.size(), how, name);
}

// Writes the seeds: each hostile shape at 32 KiB.
int write_seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  int index = 0;
  for (const mirval::test::HostileMarkdown& shape : mirval::test::kHostileMarkdown) {
    const std::string body = mirval::test::hostile_markdown(shape, 32 * 1024);
    std::ofstream(folder / ("hostile-" + std::to_string(index++)), std::ios::binary)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc == 2 && (*argv)[1] == mirval::app::kBodyWorkerArgument) {
    std::exit(mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO));
  }
  if (*argc == 3 && std::string_view((*argv)[1]) == "--write-seeds") std::exit(write_seeds((*argv)[2]));
  return 0;
}

// One time in eight the input repeats itself (from a point of its own) up to twice its size,
// within the limit; otherwise libFuzzer's own mutations.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  if (size > 0 && seed % 8 == 0 && size < max_size) {
    const std::size_t from = (seed / 8) % size;
    const std::size_t grown = std::min(max_size, 2 * size);
    for (std::size_t i = size; i < grown; ++i) data[i] = data[from + (i - size) % (size - from)];
    return grown;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  BodyWorker& renderer = worker();
  const mirval::app::UpdateBody rendered = renderer.render(std::nullopt, body);
  switch (renderer.last_end()) {
    case BodyRenderEnd::Rendered:
      if (const auto pid = renderer.process_id()) take_worker_coverage(*pid);
      break;
    case BodyRenderEnd::Failed:
    case BodyRenderEnd::OverBudget:
      keep(body, renderer.last_end() == BodyRenderEnd::Failed);
      // Shown as written: one block of the whole text.
      require(rendered.blocks.size() == 1 && rendered.blocks[0].text == body);
      return 0;
    case BodyRenderEnd::Stopped:
      require(false);
  }
  // Pages hold valid UTF-8 only (their reader refuses any other); links then never cut a
  // character.
  const bool valid = mirval::is_valid_utf8(body);
  for (const mirval::app::UpdateBlock& block : rendered.blocks) {
    require(!block.text.empty());
    for (const auto& span : block.spans) require_inside(block, span);
    for (const auto& link : block.links) {
      require_inside(block, link);
      require(!valid || (boundary(block.text, link.start) && boundary(block.text, link.end)));
    }
    std::string joined;
    for (const mirval::app::UpdateBlock& piece : mirval::app::split_update_block(block, 2048)) {
      require(!piece.text.empty());
      for (const auto& span : piece.spans) require_inside(piece, span);
      joined += piece.text;
    }
    require(joined == block.text);
  }
  return 0;
}
