/*
 * Exercises replace_file by moving a small file onto another in a temporary folder and then
 * reading back both names. Rename failures come from fault injection, and the pauses between
 * attempts usually go into a list instead of being slept through. Together the tests fix three
 * rules: the errors of a file in use are retried after growing pauses, other errors end the call
 * at once, and a failed call leaves the source where it was.
 */
#include "core/install/replace_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/io_error.h"
#include "support/temp_dir.h"

namespace mirval::install {
namespace {

namespace fault = platform::fault;
using std::chrono::milliseconds;
using test::read_file;
using test::write_file;

constexpr std::string_view kPrefix = "Не удалось заменить файл (возможно, он занят игрой): ";

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(source_, "new");
    write_file(target_, "old");
  }
  // A fatal assertion leaves a test early, and a test may use fewer faults than it injected, so
  // leftovers are dropped here before they reach the next test's renames.
  void TearDown() override { fault::clear(); }

  std::expected<void, std::string> replace(bool replace_existing = true) {
    return replace_file(source_, target_, replace_existing, [&](milliseconds pause) { sleeps_.push_back(pause); });
  }

  // Both paths below are built from this member, so it must stay declared before them: members are
  // initialised in declaration order.
  test::TempDir temp_;
  std::filesystem::path source_ = temp_ / "file.new";
  std::filesystem::path target_ = temp_ / "file";
  std::vector<milliseconds> sleeps_;
};

TEST_F(ReplaceFileTest, ReplacesTheTargetInOneStep) {
  ASSERT_TRUE(replace());
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_FALSE(std::filesystem::exists(source_));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ReplaceFileTest, WithoutReplaceAnExistingTargetFailsAtOnce) {
  auto moved = replace(false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::string(kPrefix) + "File exists (os error 17)");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(read_file(source_), "new");
  EXPECT_EQ(read_file(target_), "old");

  std::filesystem::remove(target_);
  ASSERT_TRUE(replace(false));
  EXPECT_EQ(read_file(target_), "new");
}

// A file held by another program stands in as the errors Linux would give for it.
TEST_F(ReplaceFileTest, AFileInUseIsTriedFiveTimesOnTheSchedule) {
  const std::vector<milliseconds> schedule{milliseconds(200), milliseconds(400), milliseconds(600), milliseconds(800)};
  for (int error : {EACCES, EPERM, EBUSY, ETXTBSY}) {
    for (bool replace_existing : {true, false}) {
      write_file(source_, "new");
      std::filesystem::remove(target_);
      if (replace_existing) write_file(target_, "old");
      // Released in time: the fifth attempt succeeds.
      sleeps_.clear();
      // Four failing renames use up all four pauses (200 + 400 + 600 + 800 ms), and the fifth
      // rename goes through.
      fault::inject(fault::Op::Rename, error, 1, "file", 4);
      ASSERT_TRUE(replace(replace_existing)) << error;
      EXPECT_EQ(sleeps_, schedule) << error;
      EXPECT_EQ(read_file(target_), "new");

      // Never released: five attempts, then the message with the system's text.
      write_file(source_, "newer");
      // The first half left a target behind, which would be a failure of its own when replacing is
      // off.
      if (!replace_existing) std::filesystem::remove(target_);
      sleeps_.clear();
      fault::inject(fault::Op::Rename, error, 1, "file", 5);
      auto moved = replace(replace_existing);
      ASSERT_FALSE(moved) << error;
      EXPECT_EQ(moved.error(), std::string(kPrefix) + platform::io_error_text(platform::os_error(error)));
      EXPECT_EQ(sleeps_, schedule) << error;
      EXPECT_EQ(read_file(source_), "newer");
      fault::clear();
    }
  }
}

TEST_F(ReplaceFileTest, OtherFailuresAreNotRetried) {
  fault::inject(fault::Op::Rename, EXDEV, 1, "file", 5);
  auto moved = replace();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::string(kPrefix) + "Invalid cross-device link (os error 18)");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(read_file(source_), "new");
  EXPECT_EQ(read_file(target_), "old");
}

TEST_F(ReplaceFileTest, TheDefaultSleeperWaitsForReal) {
  // Two failures cost the first two pauses, 200 + 400 = 600 ms, which is the lower bound checked
  // below.
  fault::inject(fault::Op::Rename, EBUSY, 1, "file", 2);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(replace_file(source_, target_, true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(600));
  EXPECT_EQ(read_file(target_), "new");
}

}  // namespace
}  // namespace mirval::install
