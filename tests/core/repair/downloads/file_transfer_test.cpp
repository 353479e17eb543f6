/*
 * Runs two HTTP transfers, one that appends to a partial file and one that fills a byte vector,
 * against a local HTTPS server whose answers the tests script. The fixture serves one generated
 * body; a test queues one-shot replies or sets a standing one, starts a transfer, then compares
 * the bytes, the request log, the recorded tags and the progress counts. Queued replies are used
 * up first and the standing answer follows, so the number queued decides how many requests a test
 * expects. The pause and cancel flags are shared with the running transfer, which lets a second
 * thread steer it. The remaining tests cover range parsing, print throttling and a full disk
 * without the fixture.
 */
#include "core/repair/downloads/file_transfer.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/event_limit.h"
#include "support/https_server/https_test_server.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"
#include "zstd_vectors.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

constexpr std::string_view kPath = "/client/files/system/big.dat";

// A new fixture is built for each test, so the flags, the vectors and the temporary folder start
// fresh. Within one test nothing is reset between transfers: the log, the partial file and both
// vectors carry over unless the test clears them.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offsets the tests cut or resume at, from 50,000 to 150,000, lie well inside these
    // 300,000 bytes.
    content = test::sample_bytes(300'000);
    server.add_file(std::string(kPath), content);
    auto built = net::build_blocking_http_client(server.routing());
    ASSERT_TRUE(built) << built.error();
    client.emplace(std::move(*built));
  }

  // Atomics cannot be copied, so the control refers to the fixture's flags, and a change made by
  // another thread reaches a transfer already under way. A test that wants another wait_step sets
  // it before this call.
  TransferControl control(std::chrono::nanoseconds timeout = 30s) {
    return TransferControl{pause, cancel, timeout, wait_step};
  }

  // The resumable transfer of kPath into `part`, recording entity tags and progress.
  std::expected<void, std::string> resumable(std::optional<std::string> known_etag = std::nullopt,
                                             std::chrono::nanoseconds timeout = 30s) {
    // Each call adds to `recorded` and `progress`, so front() belongs to the first transfer of a
    // test and back() to the latest.
    return download_transport_resumable(
        *client, server.url(kPath), part, content.size(), control(timeout), std::move(known_etag),
        [&](const std::optional<std::string>& tag) -> std::expected<void, std::string> {
          recorded.push_back(tag);
          return {};
        },
        [&](std::uint64_t bytes) { progress.push_back(bytes); });
  }

  std::vector<test::RequestRecord> requests() const { return server.requests(); }

  test::HttpsTestServer server;
  std::optional<net::HttpClient> client;
  test::TempDir dir;
  // Built from `dir`, so `dir` has to stay declared above it.
  fs::path part = dir / "0.part";
  std::string content;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  // One step of the wait between attempts. At 1 ms the four waits of an exhausted transfer add up
  // to only 50 ms.
  std::chrono::milliseconds wait_step{1};
  std::vector<std::optional<std::string>> recorded;
  std::vector<std::uint64_t> progress;
};

// With 100,000 of 300,000 bytes on disk only the tail is asked for, and the tag makes the server
// check that the tail belongs to the same file.
TEST_F(Transfer, ResumeSendsRangeAndIfRangeAndAppends) {
  test::write_file(part, content.substr(0, 100'000));
  const std::string etag = server.etag_of(std::string(kPath));
  ASSERT_TRUE(resumable(etag));
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Range"), "bytes=100000-");
  EXPECT_EQ(log[0].header("If-Range"), etag);
  // A compressed body would not line up with the byte offsets of the partial file.
  EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
  // The count starts at the bytes already held, not at 0.
  EXPECT_EQ(progress.front(), 100'000u);
  EXPECT_EQ(progress.back(), content.size());
  EXPECT_EQ(recorded, std::vector<std::optional<std::string>>{etag});
}

TEST_F(Transfer, AFreshTransferSendsNoRangeAndRecordsTheTag) {
  ASSERT_TRUE(resumable());
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].header("Range"));
  EXPECT_FALSE(log[0].header("If-Range"));
  EXPECT_EQ(recorded.back(), server.etag_of(std::string(kPath)));
  // A complete partial file needs no request; a longer one is refused.
  server.clear_requests();
  // The first transfer left all 300,000 bytes in `part`, so this one succeeds from the file size
  // alone. It has to run before the next line makes the file one byte too long.
  ASSERT_TRUE(resumable());
  test::write_file(part, content + "x");
  EXPECT_EQ(resumable().error(), "Partial превышает размер файла");
  EXPECT_EQ(server.request_count(kPath), 0u);
}

TEST_F(Transfer, AnAnswerOf200ToARangeRequestTruncatesAndRestarts) {
  test::write_file(part, content.substr(0, 100'000));
  Reply whole;
  // The server sends the whole file although a range was asked for. Appending it to the 100,000
  // bytes held would give 400,000, so the file has to be emptied first.
  whole.ignore_range = true;
  server.set_reply(std::string(kPath), whole);
  ASSERT_TRUE(resumable());
  EXPECT_EQ(test::read_file(part), content);
  EXPECT_EQ(progress.front(), 0u) << "the count starts again at 0";
  // The body of the 200 answer is itself used for the restart; no second request is made.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(recorded.back(), server.etag_of(std::string(kPath)));
}

TEST_F(Transfer, AnAnswerOf416RestartsFromZero) {
  test::write_file(part, content.substr(0, 100'000));
  // Unlike a 200, this answer carries no usable body, so the restart takes a second request, now
  // without a range or a tag.
  server.queue(std::string(kPath), Reply::with_status(416));
  ASSERT_TRUE(resumable("\"stale\""));
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Range"), "bytes=100000-");
  EXPECT_FALSE(log[1].header("Range"));
  EXPECT_FALSE(log[1].header("If-Range"));
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], std::nullopt) << "the restart forgets the tag";
}

TEST_F(Transfer, AChangedEntityTagRestartsWithTheNewFile) {
  test::write_file(part, content.substr(0, 100'000));
  const std::string old_tag = server.etag_of(std::string(kPath));
  // The new body has the same length as the old one, so the size cannot reveal the change; only
  // the entity tag can.
  content = test::sample_bytes(content.size(), 2);  // the host now has another file
  server.add_file(std::string(kPath), content);
  ASSERT_TRUE(resumable(old_tag));
  EXPECT_EQ(test::read_file(part), content);
  EXPECT_EQ(requests()[0].header("If-Range"), old_tag);
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(recorded.back(), server.etag_of(std::string(kPath)));
}

// If-Range needs a strong tag, since a weak one does not promise identical bytes. The transfer
// still resumes by offset, but sends no If-Range and records the tag as absent.
TEST_F(Transfer, AWeakEntityTagIsNeverUsedForIfRange) {
  Reply weak;
  weak.etag = "W/\"weak\"";
  Reply dropped = weak;
  dropped.drop_after = 120'000;
  server.queue(std::string(kPath), dropped);
  // The second answer carries the weak tag too; otherwise the server's usual tag would be recorded
  // and fail the loop at the end.
  server.set_reply(std::string(kPath), weak);
  ASSERT_TRUE(resumable());
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].header("Range"), "bytes=120000-");
  EXPECT_FALSE(log[1].header("If-Range"));
  for (const auto& tag : recorded) EXPECT_EQ(tag, std::nullopt);
}

TEST_F(Transfer, ADroppedConnectionResumesFromTheDurableOffset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    // The second pass has to start from an empty file and an empty log, or its range and its
    // request count would include the first pass.
    fs::remove(part);
    server.clear_requests();
    Reply dropped;
    dropped.drop_after = 150'000;
    dropped.reset = reset;
    server.queue(std::string(kPath), dropped);
    ASSERT_TRUE(resumable());
    EXPECT_EQ(test::read_file(part), content);
    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    // For "bytes=150000-", substr(6) leaves "150000-", and stoull stops at the dash and yields
    // 150000.
    auto range = log[1].header("Range");
    ASSERT_TRUE(range);
    // A FIN delivers every byte sent; a reset may discard what was still in flight.
    const std::uint64_t offset = std::stoull(range->substr(6));
    if (reset) {
      EXPECT_GT(offset, 0u);
      EXPECT_LE(offset, 150'000u);
    } else {
      EXPECT_EQ(offset, 150'000u);
    }
    // resumable() was given no tag, so this one can only come from the answer that was cut off.
    EXPECT_EQ(log[1].header("If-Range"), server.etag_of(std::string(kPath)));
  }
}

TEST_F(Transfer, FiveAnswersOf503BackOffAndExhaust) {
  // At 20 ms a step the waits come to 5 + 10 + 15 + 20 = 50 steps, or 1 s, long enough to measure.
  wait_step = 20ms;
  const std::string exhausted =
      "Исчерпаны 5 попытки: Ошибка сети: HTTP 503 Service Unavailable (HTTP 503 Service Unavailable)";
  server.queue_statuses(std::string(kPath), {503, 503, 503, 503, 503});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resumable().error(), exhausted);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server.request_count(kPath), 5u);
  // Four waits of 5, 10, 15 and 20 steps.
  EXPECT_GE(elapsed, 50 * wait_step);
  // The 20 s of slack are for a loaded machine; the lower bound is what proves the waits took
  // place.
  EXPECT_LT(elapsed, 50 * wait_step + 20s);

  // 429, 500 and 502 use up attempts just as 503 does. The list begins and ends with 503, so the
  // expected text is the same as above.
  server.queue_statuses(std::string(kPath), {503, 429, 500, 502, 503});
  std::vector<std::byte> memory;
  EXPECT_EQ(download_transport(*client, server.url(kPath), memory, content.size(), control(), [](std::uint64_t) {})
                .error(),
            exhausted);
  // Four failures, then the answer.
  server.queue_statuses(std::string(kPath), {503, 503, 503, 503});
  // The fifth attempt is still allowed: the four queued failures are gone and the standing answer
  // delivers the file.
  ASSERT_TRUE(download_transport(*client, server.url(kPath), memory, content.size(), control(), [](std::uint64_t) {}));
  EXPECT_EQ(memory.size(), content.size());
}

TEST_F(Transfer, A404FailsAtOnceWithoutRetry) {
  server.queue(std::string(kPath), Reply::with_status(404));
  EXPECT_EQ(resumable().error(), "HTTP 404 Not Found");
  EXPECT_EQ(server.request_count(kPath), 1u);
  server.queue(std::string(kPath), Reply::with_status(404));
  std::vector<std::byte> memory;
  EXPECT_EQ(download_transport(*client, server.url(kPath), memory, content.size(), control(), [](std::uint64_t) {})
                .error(),
            "HTTP 404 Not Found");
  // The log was not cleared, so this is one request from each of the two transfers.
  EXPECT_EQ(server.request_count(kPath), 2u);
}

TEST_F(Transfer, APauseMidTransferKeepsTheAttempt) {
  // A slow first answer that is paused half-way, then four failures: had the pause counted
  // as an attempt, the fourth failure would exhaust the transfer.
  Reply slow;
  // Seven pieces of 16,384 bytes make 114,688, the first total past the 100,000 mark; the whole
  // body takes 19 pieces, which leaves time for the pause to land mid-body.
  slow.drip_bytes = 16'384;
  slow.drip_interval = 5ms;
  server.queue(std::string(kPath), slow);
  for (int i = 0; i < 4; ++i) server.queue(std::string(kPath), Reply::with_status(503));
  // It is declared outside the callback so that the thread outlives the call that starts it; its
  // destructor joins it at the end of the test.
  std::jthread resumer;
  auto result = download_transport_resumable(
      *client, server.url(kPath), part, content.size(), control(), std::nullopt,
      [](const std::optional<std::string>&) -> std::expected<void, std::string> { return {}; },
      [&](std::uint64_t bytes) {
        // A started thread stays joinable until it is joined, even after it has finished, so this
        // check also limits the test to a single pause.
        if (bytes >= 100'000 && !resumer.joinable()) {
          pause = true;
          resumer = std::jthread([&] {
            std::this_thread::sleep_for(300ms);
            pause = false;
          });
        }
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  // One slow answer cut by the pause, four 503 answers and the final one that completes the file.
  ASSERT_EQ(log.size(), 6u);
  const auto resumed_from = log[5].header("Range");
  ASSERT_TRUE(resumed_from);
  EXPECT_GE(std::stoull(resumed_from->substr(6)), 100'000u);

  // The in-memory transfer starts again from zero after a pause. The answer after the pause
  // breaks off below the count reached before it, so the fall-back shows in the counts
  // however large the reads are; the third answer is whole.
  pause = false;
  server.clear_requests();
  server.queue(std::string(kPath), slow);
  Reply short_answer;
  short_answer.drop_after = 50'000;
  server.queue(std::string(kPath), short_answer);
  std::vector<std::byte> memory;
  std::vector<std::uint64_t> counts;
  std::jthread second;
  ASSERT_TRUE(download_transport(*client, server.url(kPath), memory, content.size(), control(), [&](std::uint64_t n) {
    counts.push_back(n);
    if (n >= 100'000 && !second.joinable()) {
      pause = true;
      second = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        pause = false;
      });
    }
  }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data()), memory.size()), content);
  EXPECT_EQ(server.request_count(kPath), 3u);
  // Bytes held in memory are dropped at a pause, so the next request asks for the whole file,
  // where the file transfer would send a range.
  EXPECT_FALSE(requests()[1].header("Range"));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) == false) << "the count fell back to the start";
}

TEST_F(Transfer, AStallHitsTheIdleTimeoutAndResumes) {
  Reply stalled;
  stalled.stall_after = 64'000;
  stalled.stall = 60s;
  server.queue(std::string(kPath), stalled);
  const auto start = std::chrono::steady_clock::now();
  auto result = resumable(std::nullopt, 6s);  // generous, so that only the stall times out
  ASSERT_TRUE(result) << result.error();
  // Ending before the 60 s stall is over shows that the idle limit ended the wait, not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(test::read_file(part), content);
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The 64,000 bytes received before the silence are kept and not fetched again.
  EXPECT_EQ(log[1].header("Range"), "bytes=64000-");
}

// The job's stop reaches a transfer that waits on a silent server, before the answer or in
// the middle of the body: both transfers end with "Отменено" within a second, long before
// the 60 s time-out, and count no failed attempt.
TEST_F(Transfer, StopEndsAWaitOnASilentServer) {
  Reply silent;
  silent.stall_before_headers = 120s;
  Reply stalled;
  stalled.stall_after = 64'000;
  stalled.stall = 120s;
  for (const bool resumable_transfer : {false, true}) {
    for (const Reply* reply : {&silent, &stalled}) {
      SCOPED_TRACE(fmt::format("{}, {}", resumable_transfer ? "resumable" : "in memory",
                               reply == &silent ? "silent before the answer" : "stalled in the body"));
      server.clear_requests();
      // A standing reply, not a queued one, so a wrongly started second attempt would meet the
      // same silence.
      server.set_reply(std::string(kPath), *reply);
      // The previous pass left the flag raised. The log and the flag have to be reset before the
      // stopper starts, since it waits for a request that a cancelled transfer might not send.
      cancel = false;
      std::chrono::steady_clock::time_point raised;
      std::jthread stopper([&] {
        while (server.request_count(kPath) == 0) std::this_thread::sleep_for(10ms);
        // Most likely the transfer waits by now; the verdict holds wherever the stop lands.
        std::this_thread::sleep_for(300ms);
        raised = std::chrono::steady_clock::now();
        cancel = true;
      });
      std::vector<std::byte> memory;
      memory.reserve(content.size());
      auto result = resumable_transfer
                        ? resumable(std::nullopt, 60s)
                        : download_transport(*client, server.url(kPath), memory, content.size(), control(60s),
                                             [](std::uint64_t) {});
      const auto ended = std::chrono::steady_clock::now();
      // `raised` is written by the other thread; joining first makes the read below well ordered.
      stopper.join();
      EXPECT_EQ(result, std::unexpected(std::string("Отменено")));
      EXPECT_LT(ended - raised, 1s + test::kLoadAllowance);  // a missed stop waits for the 60 s limit
      EXPECT_EQ(server.request_count(kPath), 1u) << "no further attempt";
    }
  }
}

// The outcome depends on the bytes held: with none the fault is reported after one request, with
// 1,000 the file is emptied and fetched anew.
TEST_F(Transfer, FaultyAnswersEndAtOffsetZeroAndRestartWhenResuming) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  Reply gzip;
  gzip.headers = {{"Content-Encoding", "gzip"}};
  Reply identity_caps;
  // The comparison is exact: even "Identity" with a capital letter is refused.
  identity_caps.headers = {{"Content-Encoding", "Identity"}};
  Reply lying_length;
  // Cutting the body at 299,999 makes the answer agree with its own header, so only the mismatch
  // with the expected 300,000 is at fault.
  lying_length.content_length = "299999";
  lying_length.drop_after = 299'999;
  Reply wrong_range;
  wrong_range.content_range = "bytes 100-199/*";
  const std::vector<Case> cases{{"gzip", gzip, "Недопустимый Content-Encoding"},
                                {"Identity", identity_caps, "Недопустимый Content-Encoding"},
                                {"length", lying_length, "Неверный Content-Length"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part);
    server.clear_requests();
    server.queue(std::string(kPath), c.reply);
    EXPECT_EQ(resumable().error(), c.text);
    EXPECT_EQ(server.request_count(kPath), 1u);
    // With bytes on disk the same answer empties the file and the transfer starts over.
    test::write_file(part, content.substr(0, 1000));
    server.queue(std::string(kPath), c.reply);
    ASSERT_TRUE(resumable(server.etag_of(std::string(kPath))));
    EXPECT_EQ(test::read_file(part), content);
    EXPECT_FALSE(requests().back().header("Range"));
  }
  // This fault is tried only with bytes on disk, because a transfer from zero sends no Range
  // header.
  test::write_file(part, content.substr(0, 1000));
  server.clear_requests();
  server.queue(std::string(kPath), wrong_range);
  ASSERT_TRUE(resumable(server.etag_of(std::string(kPath))));
  EXPECT_EQ(server.request_count(kPath), 2u);
  EXPECT_EQ(test::read_file(part), content);
}

// For offset 100 and size 200 the range has to run from 100 to 199, the last byte. A plus sign
// before a number is accepted; an early end, an unknown total, extra spaces and another case of
// "bytes" are not. 18446744073709551616 is 2^64, one more than 64 bits can hold.
TEST(ContentRange, OnlyTheExactTailOfTheFile) {
  EXPECT_TRUE(parse_content_range("bytes 100-199/200", 100, 200));
  EXPECT_TRUE(parse_content_range("bytes +100-+199/+200", 100, 200));
  for (std::string_view bad : {"bytes 100-149/200", "bytes 100-199/*", "bytes 99-199/200", "Bytes 100-199/200",
                               "bytes  100-199/200", "bytes 100-199", "bytes 100199/200", "bytes -100-199/200",
                               "bytes 100 -199/200", "bytes +-199/200", "bytes 100-18446744073709551616/200"}) {
    EXPECT_FALSE(parse_content_range(bad, 100, 200)) << bad;
  }
}

TEST(DiagnosticLines, AtMostOncePerFiveSecondsPerKey) {
  PrintThrottle throttle;
  const auto t0 = PrintThrottle::Clock::now();
  EXPECT_TRUE(throttle.admit("a", t0));
  EXPECT_FALSE(throttle.admit("a", t0 + 4999ms));
  EXPECT_TRUE(throttle.admit("b", t0 + 1s));
  // The refusal at 4.999 s did not restart the interval, which still runs from t0; exactly 5 s is
  // enough.
  EXPECT_TRUE(throttle.admit("a", t0 + 5s));
  // Keys 60 s old are forgotten once more than 100 are held.
  for (int i = 0; i < 100; ++i) throttle.admit("k" + std::to_string(i), t0 + 10s);
  // The keys a and b plus k0 to k99. None is 60 s old at t0 + 10 s, so all stay although there are
  // more than 100.
  EXPECT_EQ(throttle.size(), 102u);
  // At t0 + 66 s, a (last admitted at 5 s) is 61 s old and b is 65 s old, while the k keys are
  // only 56 s old: 102 - 2 + 1 = 101.
  EXPECT_TRUE(throttle.admit("late", t0 + 66s));
  EXPECT_EQ(throttle.size(), 101u) << "a and b (60 s old) are gone";
}

TEST(DiskFull, AFullDiskStopsTheTransferAndRaisesTheCancelFlag) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  test::TempDir dir;
  // The volume holds a quarter of the 2 MiB body, so writing fails part-way through the first
  // answer.
  test::TmpfsMount volume(dir.path(), 512 * 1024);
  test::HttpsTestServer server;
  const std::string content = test::sample_bytes(2 * 1024 * 1024);
  server.add_file(std::string(kPath), content);
  auto client = net::build_blocking_http_client(server.routing());
  ASSERT_TRUE(client) << client.error();
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  auto result = download_transport_resumable(
      *client, server.url(kPath), dir / "0.part", content.size(), TransferControl{pause, cancel, 30s}, std::nullopt,
      [](const std::optional<std::string>&) -> std::expected<void, std::string> { return {}; }, [](std::uint64_t) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "На диске закончилось место — обновление остановлено. Освободите место и повторите обновление");
  // Nothing in the test sets this flag; the transfer raises it itself, so whatever shares the flag
  // stops as well.
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(server.request_count(kPath), 1u);
}

}  // namespace
}  // namespace mirval
