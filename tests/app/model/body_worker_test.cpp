// The article bodies' worker process: bodies render there as they do in this process, a
// crash, an overrun or a stop costs only the body being rendered (shown as written) and the
// next body gets a new worker, and the worker's answers are read as untrusted input.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/hostile_markdown.h"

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

// A stop ends a render that is deep in the parser's slowest analysis within 100 ms.
TEST(BodyWorker, AStopEndsARenderAtOnce) {
  BodyWorkerOptions options = test_worker();
  options.allowance = 600s;
  BodyWorker worker(options);
  const std::string hostile = "[a]: b\n\n" + std::string(128 * 1024, '[') + std::string(128 * 1024, ']');
  std::stop_source stop;
  auto rendered = std::async(std::launch::async, [&] { return worker.render(std::nullopt, hostile, stop.get_token()); });
  ASSERT_EQ(rendered.wait_for(1s), std::future_status::timeout) << "the body keeps the parser busy for seconds";
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  const UpdateBody body = rendered.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_EQ(worker.last_end(), BodyRenderEnd::Stopped);
  EXPECT_TRUE(shown_as_written(body, hostile));
  EXPECT_FALSE(worker.process_id());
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
      {"wrong hello", shell_worker(as_printf(frame("mirval-body-worker/2")) + "; sleep 5")},
      {"silent", shell_worker(as_printf(hello) + "; sleep 60")},
      {"over its limit", shell_worker(as_printf(hello) + "; cat >/dev/null & " + as_printf(std::string("\xff\xff\xff\x7f")) + "; sleep 5")},
      {"range outside", shell_worker(as_printf(hello) + "; " + as_printf(frame(encode_update_body(outside))) + "; sleep 5")},
      {"bytes left over", shell_worker(as_printf(hello) + "; " + as_printf(frame(good_answer + "x")) + "; sleep 5")},
      {"ends", shell_worker(as_printf(hello))},
  };
  for (const Case& c : cases) {
    BodyWorkerOptions options = c.worker;
    options.allowance = 300ms;
    BodyWorker worker(options);
    const auto start = std::chrono::steady_clock::now();
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, done, 3s, [] { return false; });
      if (!done.stop_requested()) stop.request_stop();  // only "silent" waits this long
    });
    EXPECT_TRUE(shown_as_written(worker.render(std::nullopt, "**x**", stop.get_token()), "**x**")) << c.name;
    EXPECT_NE(worker.last_end(), BodyRenderEnd::Rendered) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
  // The same answer well formed is taken.
  BodyWorker taken(shell_worker(as_printf(hello) + "; " + as_printf(frame(good_answer)) + "; sleep 5"));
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
