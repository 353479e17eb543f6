/*
 * Runs the download pool against a local HTTPS server and checks how many workers start, which
 * files end up staged, which events are sent and which message a stopped run reports. In the
 * fixture, plan() publishes files on the server and returns matching entries, and run() passes
 * them to the pool while an EventLog empties the event channel on the other side. The pause and
 * cancel flags are shared between the test and the pool. The sender has to be closed before the
 * log is finished, because the log waits for the senders to go. The last test covers the
 * arithmetic of progress and timeouts without any network.
 */
#include "core/repair/downloads/download_pool.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/service_hosts.h"
#include "core/repair/downloads/staging.h"
#include "support/file_hashes.h"
#include "support/https_server/https_test_server.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"
#include "repair/downloads/event_drain.h"
#include "zstd_vectors.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using Clock = std::chrono::steady_clock;

struct Received {
  CheckEvent::Progress progress;
};

// Drains the events of a pool.
class EventLog {
 public:
  explicit EventLog(CheckEventReceiver receiver)
      : drain_(std::move(receiver), [this](CheckEvent& event) {
          // std::get throws if the event holds anything but progress, so the log suits runs that
          // send nothing else.
          events_.push_back({std::get<CheckEvent::Progress>(event.value)});
        }) {}
  // Waits until every sender is gone.
  std::vector<Received> finish() {
    drain_.finish();
    return events_;
  }

 private:
  std::vector<Received> events_;  // declared first: the drain writes to it
  test::EventDrain drain_;
};

class Pool : public ::testing::Test {
 protected:
  // The client can be built only from the running server's routing, which is why it is an optional
  // filled in here.
  void SetUp() override {
    auto built = net::build_blocking_http_client(server.routing());
    ASSERT_TRUE(built) << built.error();
    client.emplace(std::move(*built));
  }

  // `count` plain files of `size` bytes at "/client/files/{i}.bin".
  std::vector<FileEntry> plan(std::size_t count, std::size_t size = 20'000) {
    std::vector<FileEntry> files;
    for (std::size_t i = 0; i < count; ++i) {
      // The seed depends on the index, so files differ from one another, yet a later call with the
      // same size publishes the same bytes at the same address.
      const std::string content = test::sample_bytes(size, static_cast<std::uint32_t>(i + 1));
      const std::string path = fmt::format("/client/files/{}.bin", i);
      server.add_file(path, content);
      FileEntry e;
      e.path = fmt::format("{}.bin", i);
      e.hash = test::hash_of(content);
      e.original_size = content.size();
      e.url = net::service_url(path);
      files.push_back(std::move(e));
    }
    return files;
  }

  struct Run {
    PoolResult result;
    std::optional<std::string> first_error;
    std::vector<Received> events;
  };
  Run run(const std::vector<FileEntry>& files, const fs::path& staging) {
    auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
    EventLog log(std::move(receiver));
    Run out;
    {
      // The state lives in its own scope so that it is gone before the channel is closed and the
      // log waits for its end. What the test needs from it is copied out first.
      DownloadPoolState state(files, *client, staging, pause, cancel, sender);
      // Keeps the waits between retries short, so failing downloads do not slow the test.
      state.retry_wait_step = 1ms;
      out.result = run_download_pool(state);
      out.first_error = state.first_error;
    }
    // This function still holds a sender of its own; left open, it would keep finish() waiting.
    sender.close();
    out.events = log.finish();
    return out;
  }

  test::HttpsTestServer server;
  std::optional<net::HttpClient> client;
  test::TempDir dir;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

TEST_F(Pool, StartsOneWorkerPerFileUpToEight) {
  // The count is the number of files, held between 1 and 8: no files still gives one worker, 3
  // give 3, and 20 give 8.
  for (auto [files, workers] : std::vector<std::pair<std::size_t, unsigned>>{{0, 1}, {3, 3}, {20, 8}}) {
    SCOPED_TRACE(files);
    // Staged names are made from the file's index, so each round needs a folder of its own or it
    // would find the files of the round before.
    const fs::path staging = dir / fmt::format("s{}", files);
    fs::create_directories(staging);
    const std::vector<FileEntry> entries = plan(files);
    Run r = run(entries, staging);
    EXPECT_EQ(r.result.workers, workers);
    EXPECT_EQ(r.result.outcome, PoolOutcome::Completed);
    EXPECT_FALSE(r.first_error);
    // One event before and one after each file, and byte progress of slow files between.
    EXPECT_GE(r.events.size(), 2 * files);
    // Messages of a file under way start with this prefix, so what is left are the closing
    // messages, one per file.
    EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
                            [](const Received& e) { return !e.progress.text.starts_with("Загрузка: "); }),
              static_cast<std::ptrdiff_t>(files));
    for (std::size_t i = 0; i < files; ++i) {
      EXPECT_EQ(test::hash_of(test::read_file(staged_file(staging, i, "verified"))), entries[i].hash);
    }
    // With no files there may be no event at all, and back() on an empty vector is undefined.
    if (files > 0) {
      EXPECT_EQ(r.events.back().progress.percent, 100);
      EXPECT_EQ(r.events.back().progress.done, files);
    }
  }
}

// Ten files and eight workers: files 0 to 7 are taken at once and 8 and 9 wait. File 0 fails at
// once while the others need about 0.6 s, so the stop is in place before a worker comes free for
// file 8.
TEST_F(Pool, OneFailingFileStopsThePoolWithItsMessage) {
  const std::vector<FileEntry> entries = plan(10, 200'000);
  Reply slow;
  slow.drip_bytes = 20'000;
  slow.drip_interval = 60ms;  // about 0.6 s per file
  for (int i = 1; i < 10; ++i) server.set_reply(fmt::format("/client/files/{}.bin", i), slow);
  server.queue("/client/files/0.bin", Reply::with_status(404));
  // A later failure of another file does not replace the first.
  Reply late = Reply::with_status(403);
  late.stall_before_headers = 3s;
  server.queue("/client/files/5.bin", late);
  Run r = run(entries, dir.path());
  EXPECT_EQ(r.result.outcome, PoolOutcome::Failed);
  EXPECT_EQ(r.first_error, "HTTP 404 Not Found");
  // Workers finish the files they hold, and none starts a file after seeing the stop.
  for (int i : {8, 9}) EXPECT_EQ(server.request_count(fmt::format("/client/files/{}.bin", i)), 0u) << i;
  // Files 0 and 5 are left out because both are answered with an error. The others were already
  // being fetched at the stop and must still be completed.
  for (int i : {1, 2, 3, 4, 6, 7}) EXPECT_TRUE(fs::exists(staged_file(dir.path(), i, "verified"))) << i;
}

TEST_F(Pool, ByteProgressIsThrottledPerFile) {
  const std::vector<FileEntry> entries = plan(1, 100'000);
  Reply drip;
  drip.drip_bytes = 1'000;
  drip.drip_interval = 10ms;  // about one second
  server.set_reply("/client/files/0.bin", drip);
  // Every event of the run is sent inside this window of the test's own clock, whatever
  // the delay of its arrival on the receiving thread.
  const auto before = Clock::now();
  Run r = run(entries, dir.path());
  const auto window = Clock::now() - before;
  ASSERT_EQ(r.result.outcome, PoolOutcome::Completed);
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events.front().progress.text, "Загрузка: 0.bin");
  EXPECT_EQ(r.events.back().progress.text, "0.bin");
  // Byte progress is sent no sooner than 250 ms after the file started or after the last
  // one, so the run holds at most one per 250 ms of it: about four in the second the file
  // takes on an idle machine, against one per chunk (a hundred) unthrottled. The file's
  // bytes come over at least a second, so its last chunk alone is one message.
  const std::size_t throttled = r.events.size() - 2;
  EXPECT_GE(throttled, 1u);
  // Dividing two durations gives a whole number rounded down: a window of 1.1 s over 250 ms allows
  // 4 messages.
  EXPECT_LE(throttled, static_cast<std::size_t>(window / kProgressInterval))
      << std::chrono::duration<double>(window).count() << " s";
  for (std::size_t i = 1; i + 1 < r.events.size(); ++i) {
    EXPECT_EQ(r.events[i].progress.text, "Загрузка: 0.bin");
    // While the single file is unfinished its bytes can bring the total to 90 at most; the rest is
    // granted when the file is done.
    EXPECT_LE(r.events[i].progress.percent, 90);
  }
}

TEST_F(Pool, AGoneReceiverStopsThePoolWithoutAFailure) {
  const std::vector<FileEntry> entries = plan(5);
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  // Closed before the pool starts, so the first event a worker tries to send already fails. That
  // event comes before the request, hence no file is asked for, and a lost listener is not
  // recorded as an error.
  receiver.close();
  DownloadPoolState state(entries, *client, dir.path(), pause, cancel, sender);
  const PoolResult result = run_download_pool(state);
  EXPECT_EQ(result.outcome, PoolOutcome::ReceiverGone);
  EXPECT_FALSE(state.first_error);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.request_count(fmt::format("/client/files/{}.bin", i)), 0u);
}

TEST_F(Pool, CancelWhilePausedBeforeAFileIsRecordedAsCancelled) {
  const std::vector<FileEntry> entries = plan(3);
  // Set before the run, so the workers meet the pause before their first file. The empty event
  // list below shows that they wait ahead of the opening message.
  pause = true;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    // The pause is not lifted; the cancel alone has to bring the waiting workers back.
    cancel = true;
  });
  Run r = run(entries, dir.path());
  EXPECT_EQ(r.result.outcome, PoolOutcome::Failed);
  EXPECT_EQ(r.first_error, "Отменено");
  EXPECT_TRUE(r.events.empty());
}

TEST(PoolOnAFullDisk, TheDiskFullMessageWinsOverTheCancelItRaises) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  test::TempDir dir;
  // Six transfers of 1 MiB at once into 1 MiB: one of them finds the disk full mid-body.
  test::TmpfsMount volume(dir.path(), 1024 * 1024);
  test::HttpsTestServer server;
  std::vector<FileEntry> entries;
  for (int i = 0; i < 6; ++i) {
    const std::string content = test::sample_bytes(1024 * 1024, i + 1);
    const std::string path = fmt::format("/client/files/{}.bin", i);
    server.add_file(path, content);
    Reply drip;
    // 1 MiB in pieces of 64 KiB is 16 pieces, about 0.3 s per file, which keeps the six transfers
    // overlapping while the volume fills.
    drip.drip_bytes = 64 * 1024;
    drip.drip_interval = 20ms;
    server.set_reply(path, drip);
    FileEntry e;
    e.path = fmt::format("{}.bin", i);
    e.hash = test::hash_of(content);
    e.original_size = content.size();
    e.url = net::service_url(path);
    entries.push_back(std::move(e));
  }
  auto client = net::build_blocking_http_client(server.routing());
  ASSERT_TRUE(client) << client.error();
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  EventLog log(std::move(receiver));
  std::optional<std::string> first_error;
  PoolResult result;
  {
    DownloadPoolState state(entries, *client, dir.path(), pause, cancel, sender);
    result = run_download_pool(state);
    first_error = state.first_error;
  }
  sender.close();
  log.finish();
  EXPECT_EQ(result.outcome, PoolOutcome::Failed);
  // The worker that meets the full disk raises cancel to stop the others, and those would report a
  // cancelled run. The reason the user can act on must be the one kept.
  EXPECT_EQ(first_error,
            "На диске закончилось место — обновление остановлено. Освободите место и повторите обновление");
  EXPECT_TRUE(cancel.load());
}

TEST(DownloadProgressRecord, WeightsAndPercent) {
  auto file = [](std::uint64_t original, std::uint64_t compressed, std::string name) {
    FileEntry e;
    e.path = std::move(name);
    e.original_size = original;
    e.compressed_size = compressed;
    return e;
  };
  // The compressed size is the weight when there is one, otherwise the original size: 300 for c
  // and 100 for a. File b has neither and gets 200, the mean of the other two, so the total is
  // 600.
  DownloadProgress p = DownloadProgress::new_for({file(100, 0, "a"), file(0, 0, "b"), file(999, 300, "c")});
  EXPECT_EQ(p.files()[0].weight, 100);
  EXPECT_EQ(p.files()[1].weight, 200);
  EXPECT_EQ(p.files()[2].weight, 300);
  EXPECT_EQ(p.total(), 600);
  EXPECT_EQ(overall_percent(p), 0);
  p.set_bytes("c", 800);
  EXPECT_EQ(p.bytes()[2], 300u) << "never above the weight";
  p.set_bytes("a", 100);
  p.set_bytes("b", 200);
  // Bytes make up 90 points and finished files the other 10: 600 of 600 bytes with 0 of 3 files
  // done gives 90.
  EXPECT_EQ(overall_percent(p), 90) << "every byte but no file done";
  p.set_bytes("c", 150);
  EXPECT_EQ(p.bytes()[2], 150u) << "a restarted file lowers the count";
  // Names that are not in the plan are ignored and leave the counts as they were.
  p.set_bytes("missing", 5);
  p.mark_done("missing");
  for (auto name : {"a", "b", "c"}) p.mark_done(name);
  EXPECT_EQ(overall_percent(p), 100);
  // An empty plan has a total of zero, so it must answer 0 without dividing by it.
  EXPECT_EQ(overall_percent(DownloadProgress::new_for({})), 0);
  DownloadProgress zeros = DownloadProgress::new_for({file(0, 0, "x"), file(0, 0, "y")});
  // With no known size to take a mean from, each file weighs 1, which keeps the total above zero.
  EXPECT_EQ(zeros.files()[1].weight, 1.0);

  // The steps lie at 10 MiB and 50 MiB and include the limit itself: exactly 10 MiB gets 60 s, one
  // byte more gets 75 s, and one byte over 50 MiB gets 90 s.
  EXPECT_EQ(download_timeout_for(file(10'485'760, 0, "")), 60s);
  EXPECT_EQ(download_timeout_for(file(10'485'761, 0, "")), 75s);
  // The original size is 1 byte here, so the 75 s can come only from the compressed size.
  EXPECT_EQ(download_timeout_for(file(1, 52'428'800, "")), 75s);
  EXPECT_EQ(download_timeout_for(file(1, 52'428'801, "")), 90s);
}

}  // namespace
}  // namespace mirval
