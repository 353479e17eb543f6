// The read-mark file: its text both ways, the tolerant reader, the writer thread with a
// failing save in the middle, shutdown after a burst, and saves killed part-way.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/feed/read_state.h"
#include "feed_entries.h"
#include "platform/fault_injection.h"
#include "platform/kill_point.h"
#include "support/child_process.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"

namespace mirval::feed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using mirval::test::read_file;
using mirval::test::TempDir;
using mirval::test::write_file;

FeedMark mark(std::int64_t second, std::uint64_t id, std::uint32_t nanos = 0) {
  return FeedMark{UtcInstant{sys_days{2025y / March / 1} + seconds{second}, nanos}, id};
}

WatermarkMap numbered_map(std::uint64_t n) {
  WatermarkMap marks;
  marks["1:ru"] = Watermarks{mark(0, n), mark(1, n)};
  marks["3:en"] = Watermarks{std::nullopt, mark(2, n, 250'000'000)};
  return marks;
}

TEST(ReadStateText, WritesCompactJsonInKeyOrderWithTheFractionRule) {
  WatermarkMap marks;
  marks["3:en"] = Watermarks{std::nullopt, mark(0, 7, 250'000'000)};
  marks["1:ru"] = Watermarks{mark(0, 1), mark(0, 2, 1'000)};
  marks["1:en"] = Watermarks{mark(0, 3, 5), std::nullopt};
  const std::string text = write_read_state_text(marks);
  EXPECT_EQ(text,
            R"({"1:en":{"read":["2025-03-01T00:00:00.000000005Z",3],"notified":null},)"
            R"("1:ru":{"read":["2025-03-01T00:00:00Z",1],"notified":["2025-03-01T00:00:00.000001Z",2]},)"
            R"("3:en":{"read":null,"notified":["2025-03-01T00:00:00.250Z",7]}})");
  EXPECT_EQ(read_read_state_text(text), marks);
  EXPECT_EQ(write_read_state_text({}), "{}");
}

TEST(ReadStateText, TheReaderToleratesMoreThanTheWriterWrites) {
  const Watermarks both{mark(0, 1), mark(0, 2)};
  const std::string r = R"(["2025-03-01T00:00:00Z",1])";
  const std::string n = R"(["2025-03-01 03:00:00+03:00",2])";
  struct Case {
    std::string name;
    std::string text;
    std::optional<WatermarkMap> expected;
  };
  const Case cases[] = {
      {"members in any order", R"({"1:ru":{"notified":)" + n + R"(,"read":)" + r + "}}", WatermarkMap{{"1:ru", both}}},
      {"other members", R"({"1:ru":{"x":[1],"read":)" + r + R"(,"notified":)" + n + "}}", WatermarkMap{{"1:ru", both}}},
      {"missing members", R"({"1:ru":{}})", WatermarkMap{{"1:ru", Watermarks{}}}},
      {"array form", R"({"1:ru":[)" + r + "," + n + "]}", WatermarkMap{{"1:ru", both}}},
      {"array of three", R"({"1:ru":[null,null,null]})", std::nullopt},
      {"other keys dropped", R"({"1:ru":[)" + r + "," + n + R"(],"2:ru":{},"1:de":{},"1:RU":{}})",
       WatermarkMap{{"1:ru", both}}},
      {"top-level key twice: the later counts", R"({"1:ru":{},"1:ru":[)" + r + "," + n + "]}",
       WatermarkMap{{"1:ru", both}}},
      {"read twice", R"({"1:ru":{"read":null,"read":null}})", std::nullopt},
      {"notified twice", R"({"1:ru":{"notified":null,"notified":null}})", std::nullopt},
      {"other member twice", R"({"1:ru":{"x":1,"x":2}})", WatermarkMap{{"1:ru", Watermarks{}}}},
      {"not JSON", "read", std::nullopt},
      {"top level array", "[]", std::nullopt},
      {"trailing value", "{}{}", std::nullopt},
      {"trailing white space", "{} \n", WatermarkMap{}},
      {"mark without zone", R"({"1:ru":{"read":["2025-03-01T00:00:00",1]}})", std::nullopt},
      {"negative id", R"({"1:ru":{"read":["2025-03-01T00:00:00Z",-1]}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_read_state_text(c.text), c.expected) << c.name;
}

class ReadStateFileTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::fault::clear(); }
  fs::path file() const { return dir_ / "game-feed-read.json"; }
  TempDir dir_;
};

TEST_F(ReadStateFileTest, SavedMarksLoadBackAndUnknownKeysAreDroppedOnTheNextSave) {
  EXPECT_TRUE(load_feed_read_state(dir_.path()).empty());  // no file
  write_file(file(), R"({"1:ru":{"read":null,"notified":null},"2:ru":{},"1:de":{}})");
  WatermarkMap loaded = load_feed_read_state(dir_.path());
  EXPECT_EQ(loaded, (WatermarkMap{{"1:ru", Watermarks{}}}));
  loaded["1:ru"].read = mark(0, 9);
  ASSERT_TRUE(save_feed_read_state(loaded, dir_.path()));
  EXPECT_EQ(read_file(file()), R"({"1:ru":{"read":["2025-03-01T00:00:00Z",9],"notified":null}})");
  EXPECT_EQ(load_feed_read_state(dir_.path()), loaded);
  EXPECT_FALSE(fs::exists(dir_ / "game-feed-read.tmp"));
  write_file(file(), "[]");
  EXPECT_TRUE(load_feed_read_state(dir_.path()).empty());
}

// A file nested past the reader's bound is unreadable: no marks, also on a small stack.
TEST_F(ReadStateFileTest, ADeeplyNestedFileGivesNoMarks) {
  const std::string deep = mirval::test::deeply_nested_json(200'000);
  write_file(file(), R"({"1:ru":{"read":null,"notified":null},"1:en":)" + deep + "}");
  mirval::test::run_on_small_stack([&] {
    EXPECT_EQ(read_read_state_text(R"({"1:ru":{"x":)" + deep + "}}"), std::nullopt);
    EXPECT_TRUE(load_feed_read_state(dir_.path()).empty());
  });
}

TEST_F(ReadStateFileTest, AFailedTemporaryWriteLeavesTheTargetUntouched) {
  ASSERT_TRUE(save_feed_read_state(numbered_map(1), dir_.path()));
  platform::fault::inject(platform::fault::Op::Write, ENOSPC, 1, "game-feed-read.tmp");
  auto saved = save_feed_read_state(numbered_map(2), dir_.path());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(load_feed_read_state(dir_.path()), numbered_map(1));
}

TEST_F(ReadStateFileTest, TheWriterSavesInOrderReportsAFailureAndGoesOn) {
  platform::fault::inject(platform::fault::Op::Open, EACCES, 2, "game-feed-read.tmp");
  ::testing::internal::CaptureStderr();
  {
    ReadStateWriter writer(dir_.path());
    for (std::uint64_t n = 1; n <= 3; ++n) writer.send(numbered_map(n));
    // The writer works through the queue on its own; the third map is the last it writes.
    while (load_feed_read_state(dir_.path()) != numbered_map(3)) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(writer.shut_down());
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("Game feed read history: ")) << errors;
  EXPECT_EQ(std::ranges::count(errors, '\n'), 1) << errors;
  EXPECT_EQ(load_feed_read_state(dir_.path()), numbered_map(3));
}

TEST_F(ReadStateFileTest, ABurstThenShutdownLeavesTheLastMapAndNoWriterThread) {
  const auto threads_now = [] {
    long count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) count += read_file(task.path() / "comm").starts_with("feed-read-marks");
    return count;
  };
  const long before = 0;
  {
    EXPECT_EQ(ReadStateWriter::kDefaultShutdownBound, 2000ms);
    ReadStateWriter writer(dir_.path(), 600s);  // a loaded disk must not decide the verdict
    EXPECT_EQ(threads_now(), before + 1);
    for (std::uint64_t n = 1; n <= 200; ++n) writer.send(numbered_map(n));
  }
  // A joined thread's entry may outlast the join for a moment: the kernel releases it after
  // waking the joiner.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (threads_now() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_now(), before);
  EXPECT_EQ(load_feed_read_state(dir_.path()), numbered_map(200));
}

// Runs `work` in a forked child; true when SIGKILL ended it.
template <class Work>
bool killed(Work work, const char* point = nullptr) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (point) platform::fault::arm_kill_point(point);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || !mirval::test::reap_within(child, status)) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(ReadStateFileTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewFile) {
  struct Case {
    const char* point;
    bool new_file;
  };
  const Case cases[] = {
      {"feed-read-state-temporary-open", false},
      {"feed-read-state-temporary-written", false},
      {"feed-read-state-replaced", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(save_feed_read_state(numbered_map(1), dir_.path()));
    ASSERT_TRUE(killed([&] { (void)save_feed_read_state(numbered_map(2), dir_.path()); }, c.point)) << c.point;
    EXPECT_EQ(load_feed_read_state(dir_.path()), numbered_map(c.new_file ? 2 : 1)) << c.point;
  }
}

TEST_F(ReadStateFileTest, AChildSavingInALoopKilledAtRandomLeavesAWholeFile) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(save_feed_read_state(numbered_map(0), dir_.path()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t n = 1;; ++n) {
        (void)save_feed_read_state(numbered_map(n), dir_.path());
        if (n == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // at least one save has finished
    ::close(ready[0]);
    std::this_thread::sleep_for(microseconds(random() % 3000));  // where the kill lands, not a verdict
    ::kill(child, SIGKILL);
    int status = 0;
    mirval::test::reap_within(child, status);
    const WatermarkMap loaded = load_feed_read_state(dir_.path());
    ASSERT_FALSE(loaded.empty()) << "round " << round << ": " << read_file(file());
    EXPECT_EQ(loaded, numbered_map(loaded.at("1:ru").read->id)) << round;
  }
}

}  // namespace
}  // namespace mirval::feed
