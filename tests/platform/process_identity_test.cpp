#include "platform/process_identity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


std::uint64_t ticks_of(const ProcessIdentity& identity) {
  return std::stoull(identity.start_mark.substr(identity.start_mark.rfind(':') + 1));
}

// A process that is no child of this one: `program` started in the background by a shell
// that ends at once, so that it lives on under another parent. Its id.
std::uint32_t start_orphan(const fs::path& program) {
  auto shell = start_process({"/bin/sh", {"-c", "\"$0\" 60 </dev/null >/dev/null 2>&1 & echo $!", program.string()}, {}},
                             ChildSetup(StreamMode::Null, StreamMode::Pipe, StreamMode::Inherit));
  if (!shell) return 0;
  std::string text;
  std::array<char, 64> buffer{};
  while (auto got = shell->output.read(buffer)) {
    if (*got == 0) break;
    text.append(buffer.data(), *got);
  }
  (void)shell->process.wait();
  return static_cast<std::uint32_t>(std::stoul(text));
}

TEST(ProcessIdentity, TellsProcessesApartAndEndsOnlyTheOneNamed) {
  auto own = process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own) << io_error_text(own.error());
  auto again = process_identity(own->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *own);
  EXPECT_EQ(own->start_mark.find(' '), std::string::npos);

  // A name full of blanks and parentheses does not mislead the reading of its status.
  test::TempDir dir;
  const fs::path sleeper = dir / "sleep) 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 (x";
  fs::copy_file("/bin/sleep", sleeper);
  const std::uint32_t orphan = start_orphan(sleeper);
  ASSERT_NE(orphan, 0u);
  auto identity = process_identity(orphan);
  ASSERT_TRUE(identity) << io_error_text(identity.error());
  // Started after this process, though often within the same clock tick: the two are told
  // apart by their ids, and the start mark only tells an id's holders apart.
  EXPECT_NE(*identity, *own);
  EXPECT_GE(ticks_of(*identity), ticks_of(*own));
  const std::string boot = identity->start_mark.substr(0, identity->start_mark.rfind(':') + 1);
  EXPECT_EQ(boot, own->start_mark.substr(0, own->start_mark.rfind(':') + 1));

  // Its id with another start, as when the id has been given to a later process (one tick
  // earlier or later, or another boot): left alone.
  const std::uint64_t ticks = ticks_of(*identity);
  for (const std::string& mark : {boot + std::to_string(ticks + 1), boot + std::to_string(ticks - 1),
                                  identity->start_mark + "0", std::string("other-boot:") + std::to_string(ticks)}) {
    auto ended = end_process({orphan, mark}, 5s);
    ASSERT_TRUE(ended) << io_error_text(ended.error());
    EXPECT_EQ(*ended, EndedProcess::Gone) << mark;
    EXPECT_TRUE(test::process_runs(orphan));
  }

  // The process itself, although no child of this one: ended and waited for.
  auto ended = end_process(*identity, 30s);
  ASSERT_TRUE(ended) << io_error_text(ended.error());
  EXPECT_EQ(*ended, EndedProcess::Ended);
  EXPECT_FALSE(test::process_runs(orphan));
}

TEST(ProcessIdentity, ACollectedChildHasNone) {
  auto child = spawn_process({"/bin/true", {}, {}});
  ASSERT_TRUE(child);
  const std::uint32_t id = child->id();
  ASSERT_TRUE(child->wait());
  *child = Process();
  auto identity = process_identity(id);
  if (identity) GTEST_SKIP() << "the id was given to another process meanwhile";
  EXPECT_EQ(identity.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(process_identity(0).error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace mirval::platform
