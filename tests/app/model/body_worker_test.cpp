// The article bodies' worker process: bodies render there as they do in this process, a
// crash, an overrun or a stop costs only the body being rendered (shown as written) and the
// next body gets a new worker, and the worker's answers are read as untrusted input.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/model/body_worker.h"
#include "app/model/body_worker_protocol.h"
#include "app/model/update_body.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/hostile_markdown.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

BodyWorkerOptions test_worker() { return BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH}; }

// A worker played by the shell: `script` writes what it answers.
BodyWorkerOptions shell_worker(std::string script) {
  return BodyWorkerOptions{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

bool same(const UpdateBody& a, const UpdateBody& b) { return a.title == b.title && a.blocks == b.blocks; }

bool shown_as_written(const UpdateBody& body, std::string_view text) {
  return body.blocks.size() == 1 && body.blocks[0].text == text && body.blocks[0].spans.empty() &&
         body.blocks[0].links.empty() && !body.blocks[0].marker && !body.blocks[0].heading;
}

const std::vector<std::string> kOrdinary = {
    "# Patch 2\n\n**Fixed** the [notes](https://a.example/n) and <https://b.example/x>.\n\n- one\n- two\n",
    "Ein Text mit www.a.example und 3. Punkt\nund einer zweiten Zeile",
    "",
    "> quoted `code` ![alt](https://a.example/i.png) &amp; &#35;",
};

TEST(BodyWorker, RendersAsThisProcessDoesInOneWorker) {
  BodyWorker worker(test_worker());
  std::optional<std::uint32_t> first_worker;
  for (const std::string& body : kOrdinary) {
    for (std::optional<std::string_view> title : {std::optional<std::string_view>(), std::optional<std::string_view>("T")}) {
      const UpdateBody rendered = worker.render(title, body);
      EXPECT_EQ(worker.last_end(), BodyRenderEnd::Rendered) << body;
      EXPECT_TRUE(same(rendered, render_update_body(title, body))) << body;
      if (!first_worker) first_worker = worker.process_id();
      EXPECT_EQ(worker.process_id(), first_worker) << "one worker serves every body";
    }
  }
}

// Every seed of the body fuzz target, among them inputs that made the parser read past the
// body or crash after what it had parsed before, rendered by one worker in order and then
// shuffled: each renders as in this process, and nothing ends this process.
TEST(BodyWorker, RendersEveryFuzzSeedInOrderAndShuffled) {
  std::vector<std::string> seeds;
  for (const auto& file : std::filesystem::directory_iterator(MIRVAL_FUZZ_SEEDS)) {
    std::ifstream in(file.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ranges::sort(seeds);
  ASSERT_GE(seeds.size(), 4u);
  std::vector<std::string> order = seeds;
  std::mt19937 random(56);
  for (int round = 0; round < 8; ++round) {
    std::ranges::shuffle(order, random);
    order.insert(order.end(), seeds.begin(), seeds.end());
  }
  BodyWorker worker(test_worker());
  for (const std::string& seed : order) {
    const UpdateBody rendered = worker.render(std::nullopt, seed);
    ASSERT_EQ(worker.last_end(), BodyRenderEnd::Rendered);
    EXPECT_TRUE(same(rendered, render_update_body(std::nullopt, seed)));
  }
}

// A parser that crashes on one body of a page: that body shows as written, the others of the
// page render, and so does the next page, by a new worker.
TEST(BodyWorker, ACrashCostsOnlyItsBody) {
  ::setenv("MIRVAL_BODY_WORKER_CRASH", "CRASH-THE-PARSER", 1);
  auto worker = std::make_shared<BodyWorker>(test_worker());
  UpdateBodyPreparer preparer(worker);
  auto page = [](std::vector<std::string> bodies) {
    std::vector<feed::Entry> entries;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      feed::Entry entry;
      entry.id = 100 + i;
      entry.body = std::move(bodies[i]);
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  std::vector<feed::Entry> first = page({"**a**", "**b** CRASH-THE-PARSER", "**c**"});
  preparer.prepare(first);
  ASSERT_TRUE(first[0].rendering && first[1].rendering && first[2].rendering);
  EXPECT_EQ(first[0].rendering->body.blocks.at(0).text, "a");
  EXPECT_TRUE(shown_as_written(first[1].rendering->body, "**b** CRASH-THE-PARSER"));
  EXPECT_EQ(first[2].rendering->body.blocks.at(0).text, "c");
  const std::optional<std::uint32_t> after_crash = worker->process_id();
  ASSERT_TRUE(after_crash);
  std::vector<feed::Entry> next = page({"*d* [e](https://a.example/e)"});
  preparer.prepare(next);
  ASSERT_TRUE(next[0].rendering);
  EXPECT_EQ(next[0].rendering->body.blocks.at(0).links.size(), 1u);
  EXPECT_EQ(worker->process_id(), after_crash);
}

// A body over its budget of processor time ends the worker and shows as written; the next
// body is rendered by a new worker. An injected busy parser stands for a slow shape.
TEST(BodyWorker, ABodyOverItsBudgetShowsAsWritten) {
  ::setenv("MIRVAL_BODY_WORKER_SPIN", "SPIN", 1);
  BodyWorkerOptions options = test_worker();
  options.allowance = 200ms;
  options.per_mib = 0ms;
  BodyWorker worker(options);
  EXPECT_EQ(worker.render(std::nullopt, "**x**").blocks.at(0).text, "x");
  const std::optional<std::uint32_t> before = worker.process_id();
  const UpdateBody over = worker.render(std::optional<std::string_view>("T"), "**SPIN**");
  EXPECT_EQ(worker.last_end(), BodyRenderEnd::OverBudget);
  EXPECT_EQ(over.title, "T");
  EXPECT_TRUE(shown_as_written(over, "**SPIN**"));
  EXPECT_FALSE(worker.process_id());
  EXPECT_EQ(worker.render(std::nullopt, "**y**").blocks.at(0).text, "y");
  EXPECT_NE(worker.process_id(), before);
}

// The processor time of this process's children that have ended and been waited for.
std::chrono::nanoseconds ended_children_cpu_time() {
  rusage used{};
  ::getrusage(RUSAGE_CHILDREN, &used);
  auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return time(used.ru_utime) + time(used.ru_stime);
}

// The processor time a running process has used so far.
std::chrono::nanoseconds cpu_time_of(std::uint32_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return {};
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

bool process_is_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A stop ends a render that is deep in the parser's slowest analysis at once: the worker,
// busy on a processor throughout, uses well under 100 ms of processor time after the stop
// before it is ended (a loaded machine gives it less, never more).
TEST(BodyWorker, AStopEndsARenderAtOnce) {
  BodyWorkerOptions options = test_worker();
  options.allowance = 600s;
  BodyWorker worker(options);
  ASSERT_EQ(worker.render(std::nullopt, "**x**").blocks.at(0).text, "x");
  const std::uint32_t pid = *worker.process_id();
  const std::string hostile = "[a]: b\n\n" + std::string(128 * 1024, '[') + std::string(128 * 1024, ']');
  std::stop_source stop;
  auto rendered = std::async(std::launch::async, [&] { return worker.render(std::nullopt, hostile, stop.get_token()); });
  // Deep in the parser: the worker has spent a good part of a second of processor time on it.
  const std::chrono::nanoseconds before_body = cpu_time_of(pid);
  while (cpu_time_of(pid) - before_body < 300ms) {
    ASSERT_EQ(rendered.wait_for(10ms), std::future_status::timeout) << "the body keeps the parser busy for seconds";
  }
  const std::chrono::nanoseconds ended_before = ended_children_cpu_time();
  const std::chrono::nanoseconds at_stop = cpu_time_of(pid);
  stop.request_stop();
  // At once, as a loaded machine allows: a render the stop missed keeps the parser for seconds
  // more. Killing the worker lets such a render end, so the test fails rather than waits.
  if (rendered.wait_for(mirval::test::kLoadAllowance) != std::future_status::ready) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    rendered.wait();
    FAIL() << "the render went on after the stop";
  }
  const UpdateBody body = rendered.get();
  EXPECT_LT(ended_children_cpu_time() - ended_before - at_stop, 100ms) << "the worker's processor time after the stop";
  EXPECT_EQ(worker.last_end(), BodyRenderEnd::Stopped);
  EXPECT_TRUE(shown_as_written(body, hostile));
  EXPECT_FALSE(worker.process_id());
  EXPECT_TRUE(process_is_gone(pid));
}

// A worker that does not take its request (stopped here; frozen or traced alike) and a body
// far larger than a pipe holds: the hand-over waits under the same bounds as the answer. A
// stop ends the render and the worker at once; without one, the quiet limit does. Each is
// allowed what a loaded machine adds, well short of the default quiet limit (30 s) that ends
// a hand-over which misses the stop, or of the wait a hand-over under no limit would make.
TEST(BodyWorker, AWorkerThatDoesNotReadHoldsNoRender) {
  const std::string body(300 * 1024, 'w');
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "quiet");
    BodyWorkerOptions options = test_worker();
    options.allowance = 100ms;
    options.per_mib = 0ms;
    if (!stopped) options.quiet_limit = 300ms;
    BodyWorker worker(options);
    ASSERT_EQ(worker.render(std::nullopt, "**x**").blocks.at(0).text, "x");
    const std::uint32_t pid = *worker.process_id();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    std::stop_source stop;
    auto rendered = std::async(std::launch::async, [&] { return worker.render(std::nullopt, body, stop.get_token()); });
    // What ends the render: the stop at once, else the quiet limit after the render's start
    // (the conversation's own give-up moment: the quiet limit and ten times the budget).
    std::chrono::milliseconds bound = mirval::test::kLoadAllowance;
    if (stopped) {
      ASSERT_EQ(rendered.wait_for(100ms), std::future_status::timeout) << "the worker takes nothing";
      stop.request_stop();
    } else {
      bound += options.quiet_limit + 10 * options.allowance;
    }
    if (rendered.wait_for(bound) != std::future_status::ready) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);  // lets the write that holds the render fail
      rendered.wait();
      FAIL() << "the render waits on the worker past " << bound.count() << " ms";
    }
    EXPECT_TRUE(shown_as_written(rendered.get(), body));
    EXPECT_EQ(worker.last_end(), stopped ? BodyRenderEnd::Stopped : BodyRenderEnd::Failed);
    EXPECT_FALSE(worker.process_id());
    EXPECT_TRUE(process_is_gone(pid));
  }
}

// The worker is started from the running program's image, not from its file: once that file
// has been renamed over on disk (as an update or a package manager does), the body after a
// crashed worker is still rendered, by a new worker. A copy of the test's worker program
// plays the launcher from a folder of its own.
TEST(BodyWorker, ANewWorkerStartsAfterTheProgramFileWasReplaced) {
  ::setenv("MIRVAL_BODY_WORKER_CRASH", "CRASH-THE-PARSER", 1);
  mirval::test::TempDir dir;
  const std::filesystem::path launcher = dir / "brightgate";
  std::filesystem::copy_file(MIRVAL_BODY_WORKER_PATH, launcher);
  auto started = platform::start_process(
      platform::SpawnOptions{.program = launcher, .args = {"--as-launcher"}, .working_dir = {}},
      platform::ChildSetup(platform::StreamMode::Pipe, platform::StreamMode::Pipe, platform::StreamMode::Inherit));
  ASSERT_TRUE(started);
  auto ask = [&](std::string_view body) {
    if (!started->input.write_all(std::string(body) + "\n")) return std::string("no launcher");
    std::string line;
    char c = 0;
    while (started->output.wait_readable(60s).value_or(false) && started->output.read(std::span(&c, 1)).value_or(0) == 1 &&
           c != '\n') {
      line += c;
    }
    return line;
  };
  const std::string rendered = fmt::format("\t{}", static_cast<int>(BodyRenderEnd::Rendered));
  EXPECT_EQ(ask("**a**"), "a" + rendered);
  // Replaced: a new file is moved over the program's name; the old one is deleted with it.
  mirval::test::write_file(dir / "brightgate.new", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(dir / "brightgate.new", std::filesystem::perms::owner_all);
  std::filesystem::rename(dir / "brightgate.new", launcher);
  // The crash shows the body as written (a sanitizer's report of it may cost the worker its
  // budget first); the worker is gone either way.
  const std::string crashed = ask("CRASH-THE-PARSER");
  EXPECT_TRUE(crashed.starts_with("CRASH-THE-PARSER\t") && crashed != "CRASH-THE-PARSER" + rendered) << crashed;
  EXPECT_EQ(ask("**b**"), "b" + rendered);
  started->input.close();
  EXPECT_EQ(mirval::test::wait_within(started->process), 0);
}

// The worker's answers are untrusted: a worker that is not one, says a wrong hello, answers
// out of its limit, with a range outside its text or with bytes left over, or never answers,
// gives the body as written; so does a worker that cannot be started.
TEST(BodyWorker, AnswersOutOfProtocolShowTheBodyAsWritten) {
  const std::string hello = frame(kBodyWorkerHello);
  auto as_printf = [](std::string_view bytes) {
    std::string escaped;
    for (unsigned char c : bytes) escaped += fmt::format("\\{:03o}", c);
    return "printf '" + escaped + "'";
  };
  UpdateBody good;
  good.blocks.push_back(UpdateBlock{"abc", {UpdateSpan{0, 3, std::nullopt, kUpdateStrongWeight}}, {}, std::nullopt, false});
  UpdateBody outside = good;
  outside.blocks[0].spans[0].end = 4;
  const std::string good_answer = encode_update_body(good);
  struct Case {
    const char* name;
    BodyWorkerOptions worker;
  };
  const Case cases[] = {
      {"no such program", BodyWorkerOptions{.program = "/nonexistent/worker"}},
      {"not a worker", shell_worker("echo Running main")},
      {"wrong hello", shell_worker(as_printf(frame("mirval-body-worker/2")) + "; exec sleep 5")},
      {"silent", shell_worker(as_printf(hello) + "; exec sleep 60")},
      {"over its limit", shell_worker(as_printf(hello) + "; cat >/dev/null & " + as_printf(std::string("\xff\xff\xff\x7f")) + "; exec sleep 5")},
      {"range outside", shell_worker(as_printf(hello) + "; " + as_printf(frame(encode_update_body(outside))) + "; exec sleep 5")},
      {"bytes left over", shell_worker(as_printf(hello) + "; " + as_printf(frame(good_answer + "x")) + "; exec sleep 5")},
      {"ends", shell_worker(as_printf(hello))},
  };
  for (const Case& c : cases) {
    BodyWorkerOptions options = c.worker;
    options.allowance = 300ms;
    BodyWorker worker(options);
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, done, 5s, [] { return false; });
      if (!done.stop_requested()) stop.request_stop();  // only "silent" waits this long
    });
    EXPECT_TRUE(shown_as_written(worker.render(std::nullopt, "**x**", stop.get_token()), "**x**")) << c.name;
    // Each ends by what it did, not by the stop, but the silent one, which the stop ends.
    const bool silent = std::string_view(c.name) == "silent";
    EXPECT_EQ(worker.last_end(), silent ? BodyRenderEnd::Stopped : BodyRenderEnd::Failed) << c.name;
  }
  // The same answer well formed is taken.
  BodyWorker taken(shell_worker(as_printf(hello) + "; " + as_printf(frame(good_answer)) + "; exec sleep 5"));
  EXPECT_TRUE(same(taken.render(std::nullopt, "**x**"), good));
}

// Every cut of a well-formed answer, and every single changed byte that changes its meaning,
// is either refused or decodes to ranges inside their texts.
TEST(BodyWorker, TruncatedAnswersAreRefused) {
  const UpdateBody body = render_update_body(std::optional<std::string_view>("T"), kOrdinary[0]);
  const std::string answer = encode_update_body(body);
  ASSERT_TRUE(decode_update_body(answer));
  EXPECT_TRUE(same(*decode_update_body(answer), body));
  for (std::size_t cut = 0; cut < answer.size(); ++cut) {
    EXPECT_FALSE(decode_update_body(answer.substr(0, cut))) << cut;
  }
  for (std::size_t at = 0; at < answer.size(); ++at) {
    std::string changed = answer;
    changed[at] = static_cast<char>(0xff);
    if (std::optional<UpdateBody> decoded = decode_update_body(changed)) {
      for (const UpdateBlock& block : decoded->blocks) {
        for (const UpdateSpan& span : block.spans) EXPECT_TRUE(span.start < span.end && span.end <= block.text.size());
        for (const UpdateLink& link : block.links) EXPECT_TRUE(link.start < link.end && link.end <= block.text.size());
      }
    }
  }
}

}  // namespace
}  // namespace mirval::app::test
