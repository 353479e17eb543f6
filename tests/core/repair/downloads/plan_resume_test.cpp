/*
 * Checks how a recorded download plan is picked up again. The tests serve small files, write a
 * plan and a staging folder in the state they need, call resume_download_plan through the fixture
 * and look at the result, the requests and the progress events. Staged files whose hash matches
 * are kept and others are fetched again, while a plan of another profile or place is refused and a
 * damaged or outdated one is set aside. The last test lets a separate process start the plan,
 * kills it and resumes from its partial files. LOCALAPPDATA points into the temporary folder, so
 * SetUp has to run before a staging or plan path is worked out.
 */
#include "core/repair/downloads/plan_resume.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/service_hosts.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/staging.h"
#include "support/child_process.h"
#include "support/file_hashes.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"
#include "zstd_vectors.h"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

struct Events {
  std::vector<CheckEvent::Progress> progress;
};

// Plays the part of the application around a resume: it owns the client folder, the stop flags and
// the client factory, and collects the events.
class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    fs::create_directories(client_folder);
    // Counting the calls lets a test prove that no client was needed. server_content() builds its
    // own client and does not add to the count.
    factory = [this]() -> std::expected<net::HttpClient, std::string> {
      ++clients_built;
      return net::build_blocking_http_client(server.routing());
    };
  }

  std::vector<FileEntry> serve(std::size_t count, std::size_t size) {
    std::vector<FileEntry> files;
    for (std::size_t i = 0; i < count; ++i) {
      // A different seed for each index gives each file its own content and hash, so files swapped
      // by mistake would be noticed.
      const std::string content = test::sample_bytes(size, static_cast<std::uint32_t>(i + 11));
      const std::string path = fmt::format("/client/files/data/{}.bin", i);
      server.add_file(path, content);
      FileEntry e;
      e.path = fmt::format("data/{}.bin", i);
      e.hash = test::hash_of(content);
      e.original_size = content.size();
      // The entry carries the service's address; only a client built with server.routing() takes
      // it to the test server.
      e.url = net::service_url(path);
      e.status = "UNKNOWN";
      files.push_back(std::move(e));
    }
    return files;
  }

  // A plan whose staging folder holds every file, verified.
  fs::path staged_plan(const std::vector<FileEntry>& files, std::string_view profile = "1") {
    auto staging = create_staging_dir();
    EXPECT_TRUE(staging);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Cuts the scheme and host off the address, leaving the path under which the server knows
      // the file.
      const std::string path = files[i].url.substr(files[i].url.find("/client/"));
      // Staged files are named by their index in the plan, so the order of `files` has to match
      // the order recorded below.
      test::write_file(staged_file(*staging, i, "verified"), server_content(path).value_or(""));
    }
    EXPECT_TRUE(write_download_plan(client_folder, profile, *staging, files));
    // Resolved, so that it can be compared with the staging path that a resume reports.
    return fs::canonical(*staging);
  }
  // Reads the file back over HTTP. A failed read ends the loop and returns the bytes received so
  // far.
  std::optional<std::string> server_content(const std::string& path) {
    auto client = net::build_blocking_http_client(server.routing());
    auto response = client->get(net::service_url(path));
    if (!response) {
      ADD_FAILURE() << "the test server's copy of " << path << ": " << response.error();
      return std::nullopt;
    }
    std::string body;
    std::vector<std::byte> buffer(65536);
    for (;;) {
      auto n = response->read(buffer);
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    // Wipes the whole log, so that requests made while preparing a plan are not counted as those
    // of the resume.
    server.clear_requests();
    return body;
  }

  // No thread receives while the resume runs; the events wait in the channel and are collected
  // once the call has returned. They add up in `events` over several calls.
  std::expected<std::optional<ResumedPlan>, std::string> resume(const std::vector<FileEntry>& scope_entries,
                                                                std::string_view profile = "1") {
    auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
    auto result = resume_download_plan(client_folder, profile, PlanScope{scope_entries, false}, pause, cancel, sender,
                                       factory);
    sender.close();
    CheckEvent event{CheckEvent::Log{}};
    while (receiver.try_receive(event) == CheckEventReceiver::Status::Value) {
      // std::get throws for any other kind of event, so a resume that sends something besides
      // progress fails the test.
      events.progress.push_back(std::get<CheckEvent::Progress>(event.value));
    }
    return result;
  }

  fs::path plan_file() { return *download_plan_path(client_folder); }
  fs::path staging_root() const { return dir / "appdata/MIRVAL-Korund-Prototype/staging"; }

  test::HttpsTestServer server;
  test::TempDir dir;
  fs::path client_folder = dir / "client";
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  net::HttpClientFactory factory;
  int clients_built = 0;
  Events events;
};

TEST_F(Resume, NothingToResume) {
  auto result = resume({});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(staging_root())) << "the staging area is not touched";

  // One plan cannot be parsed, the other is a single byte over the size limit. Both are renamed,
  // not deleted, and count as nothing to resume rather than as an error.
  for (std::string damaged : {std::string("not json"), std::string(kPlanRecordLimit + 1, ' ')}) {
    test::write_file(plan_file(), damaged);
    result = resume({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(fs::exists(plan_file()));
    EXPECT_TRUE(fs::exists(plan_file().native() + ".corrupt-" + std::to_string(::getpid())));
  }
}

TEST_F(Resume, AllStagedFilesValidNeedNoClient) {
  const auto files = serve(3, 10'000);
  // The plan is recorded under "26" and resumed under "1", and that pair is accepted, unlike "2"
  // and "1" in a later test.
  const fs::path staging = staged_plan(files, "26");
  auto result = resume(files, "1");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->staging, staging);
  EXPECT_EQ((*result)->files, files);
  EXPECT_EQ(clients_built, 0);
  EXPECT_TRUE(events.progress.empty());
  EXPECT_TRUE(fs::exists(plan_file())) << "the run removes the plan, not the resume";
}

TEST_F(Resume, MissingOrChangedFilesAreDownloadedAgain) {
  const auto files = serve(3, 10'000);
  const fs::path staging = staged_plan(files);
  fs::remove(staged_file(staging, 1, "verified"));
  std::string changed = test::read_file(staged_file(staging, 2, "verified"));
  // Flipping one bit keeps the size at 10,000 bytes, so only the hash can give the change away.
  changed[5] ^= 1;
  test::write_file(staged_file(staging, 2, "verified"), changed);
  // A leftover from an earlier attempt; it must neither be built upon nor remain afterwards.
  test::write_file(staged_file(staging, 2, "transport"), "left over");
  auto result = resume(files);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  ASSERT_EQ(events.progress.size(), 2u);
  // The intact file 0 counts as done before the first download: 1 of 3 gives 33 percent, rounded
  // down.
  EXPECT_EQ(events.progress[0].done, 1u);
  EXPECT_EQ(events.progress[0].total, 3u);
  EXPECT_EQ(events.progress[0].percent, 33);
  EXPECT_EQ(events.progress[0].text, "Докачка: data/1.bin");
  EXPECT_EQ(clients_built, 1);
  EXPECT_EQ(server.request_count("/client/files/data/0.bin"), 0u);
  for (int i : {1, 2}) {
    EXPECT_EQ(server.request_count(fmt::format("/client/files/data/{}.bin", i)), 1u);
    EXPECT_EQ(test::hash_of(test::read_file(staged_file(staging, i, "verified"))), files[i].hash);
  }
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Range")) << "from the first byte";
  EXPECT_FALSE(fs::exists(staged_file(staging, 2, "transport")));
}

TEST_F(Resume, RefusesPlansOfAnotherOwnerOrPlace) {
  const auto files = serve(1, 1000);
  const std::string other = "Незавершённая загрузка относится к другому профилю. Выберите исходный сервер.";
  staged_plan(files, "2");
  EXPECT_EQ(resume(files, "1").error(), other);
  std::string text = test::read_file(plan_file());
  // Replaces everything before the first comma, which works because the version is the first field
  // of the record. The profile matches this time, so the version alone causes the refusal.
  test::write_file(plan_file(), std::string(R"({"version":2)") + text.substr(text.find(',')));
  EXPECT_EQ(resume(files, "2").error(), other);

  // Outside the staging area, the area itself, a link out of it, no files.
  auto rewrite = [&](const fs::path& staging, const std::vector<FileEntry>& plan_files) {
    // Writes the record directly, past the usual way of creating a plan, so that it can name a
    // staging folder that would not otherwise arise.
    PlanRecord record{1, fs::canonical(client_folder), "1", staging, plan_files};
    test::write_file(plan_file(), *plan_record_to_json(record));
  };
  fs::create_directories(dir / "elsewhere");
  rewrite(dir / "elsewhere/x", files);
  EXPECT_EQ(resume(files).error(), "Staging находится вне каталога операций");
  rewrite(staging_root(), files);
  EXPECT_EQ(resume(files).error(), "Staging находится вне каталога операций");
  // By name the link lies inside the staging area, but it leads outside, so comparing the paths as
  // text would not be enough.
  fs::create_symlink(dir / "elsewhere", staging_root() / "link");
  rewrite(staging_root() / "link", files);
  EXPECT_EQ(resume(files).error(), "Недопустимый план загрузки");
  rewrite(staging_root() / "empty", {});
  EXPECT_EQ(resume({}).error(), "Недопустимый план загрузки");

  // A plan that no longer fits the manifest is set aside.
  rewrite(staging_root() / "ok", files);
  // Same path and size, but another hash: the staged bytes would no longer be what the manifest
  // asks for.
  auto changed = files;
  changed[0].hash = test::repeated_hash('c');
  auto result = resume(changed);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(plan_file()));

  // A vanished staging folder comes back and every file is fetched again.
  rewrite(staging_root() / "vanished", files);
  result = resume(files);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_TRUE(fs::exists(staged_file(staging_root() / "vanished", 0, "verified")));
}

TEST_F(Resume, StagedFilesThatCannotBeJudgedStopTheResume) {
  auto files = serve(2, 1000);
  // Without a hash a staged file can be neither accepted nor replaced, so the resume stops and
  // names it. File 0 is in order and is not mentioned.
  files[1].hash.clear();
  staged_plan(files);
  EXPECT_EQ(resume(files).error(), "Нельзя докачать data/1.bin: HashRequired");
  // With both flags up the cancel has to win, or the call would wait for a pause that nobody
  // lifts. It also comes ahead of the missing hash, which is still in the plan.
  pause = true;
  cancel = true;
  EXPECT_EQ(resume(files).error(), "Отменено");
}

// A real process downloading a plan is killed half-way; the next run resumes the plan and
// fetches only the bytes that had not reached the disk.
TEST_F(Resume, APlanKilledHalfWayResumesWithoutFetchingBytesAgain) {
  const auto files = serve(3, 4 * 1024 * 1024);
  Reply slow;
  // 4 MiB in pieces of 64 KiB is 64 pieces, and 64 times 15 ms is 0.96 s.
  slow.drip_bytes = 64 * 1024;
  slow.drip_interval = 15ms;  // about one second per file
  for (int i = 0; i < 3; ++i) server.set_reply(fmt::format("/client/files/data/{}.bin", i), slow);
  // Used only to hand the file list to the driver as JSON; the folders in it are filler.
  PlanRecord input{1, "/", "1", "/", files};
  test::write_file(dir / "files.json", *plan_record_to_json(input));

  const auto routing = server.routing();
  std::vector<std::string> args{RESUME_DRIVER, client_folder.native(), (dir / "files.json").native(),
                                routing.extra_ca_file.native()};
  for (const auto& route : routing.connect_to) args.push_back(route);
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not grow from here on; that is why the
  // routes are added first.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Passing on the environment hands the driver the LOCALAPPDATA set in SetUp, so both processes
  // use the same staging area.
  ASSERT_EQ(::posix_spawn(&pid, RESUME_DRIVER, nullptr, nullptr, argv.data(), environ), 0);

  // Part-way: the server's log shows every file requested, and a third of the bytes have
  // reached the staging folder that the plan names.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Gives 0 while the plan does not exist yet or cannot be parsed, which is normal while the
  // driver starts. A missing partial file sets `ec` and adds nothing.
  auto bytes_held = [&]() -> std::uint64_t {
    auto recorded = download_plan_path(client_folder);
    if (!recorded || !fs::exists(*recorded)) return 0;
    auto plan = Plan::from_json(test::read_file(*recorded));
    if (!plan) return 0;
    std::uint64_t sum = 0;
    std::error_code ec;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto size = fs::file_size(staged_file(plan->staging, i, "part"), ec);
      if (!ec) sum += size;
    }
    return sum;
  };
  while (std::chrono::steady_clock::now() < deadline &&
         (server.requests().size() < 3 || bytes_held() < files[0].original_size)) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // The process has to be gone before the sizes are read below, or they could still grow.
  ASSERT_TRUE(mirval::test::reap_within(pid, status));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the driver finished before it was killed";

  auto plan = Plan::from_json(test::read_file(plan_file()));
  ASSERT_TRUE(plan);
  std::vector<std::uint64_t> held;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path part = staged_file(plan->staging, i, "part");
    held.push_back(fs::exists(part) ? fs::file_size(part) : 0);
    // A file already verified would need no request, and the count of three further down would not
    // hold.
    EXPECT_FALSE(fs::exists(staged_file(plan->staging, i, "verified"))) << i;
  }
  EXPECT_GT(held[0] + held[1] + held[2], 0u);

  server.clear_requests();
  // Takes the slow replies away so that the resume runs at full speed.
  for (int i = 0; i < 3; ++i) server.clear_replies(fmt::format("/client/files/data/{}.bin", i));
  auto result = resume(files);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test::hash_of(test::read_file(staged_file((*result)->staging, i, "verified"))), files[i].hash) << i;
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& request : log) {
    // "/client/files/data/1.bin" without its prefix is "1.bin", which stoul reads as 1. The
    // requests may come in any order, so each is matched to its file by this index.
    const std::size_t i = std::stoul(request.path().substr(std::string_view("/client/files/data/").size()));
    ASSERT_LT(i, 3u);
    if (held[i] == 0) {
      EXPECT_FALSE(request.header("Range"));
    } else {
      // The range has to start exactly at the size found after the kill: a lower start would fetch
      // bytes twice, a higher one would leave a gap.
      EXPECT_EQ(request.header("Range"), fmt::format("bytes={}-", held[i])) << request.path();
      EXPECT_TRUE(request.header("If-Range")) << request.path();
    }
  }
}

}  // namespace
}  // namespace mirval
