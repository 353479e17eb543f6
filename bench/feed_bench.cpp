// How the launcher's window copes with long articles: the real main window and launcher
// model in this process (offscreen unless QT_QPA_PLATFORM names another platform), the Game
// updates page open, receives first pages as the feed service delivers them, each within the
// page limits of the service (1 MiB, 20 entries), in one run:
//
//   baseline      3 articles of ordinary patch notes (about 2 KiB each)
//   20 articles   20 articles of about 41 KiB of patch notes (paragraphs with bold text and a link)
//   30000 lines   one article of 30,000 short lines
//   1 MiB         one article of 1 MiB of patch notes
//   30000 bold    one article of 30,000 short lines with a bold word each, one paragraph
//   1 MiB [       one article of one paragraph of "[" near the page limit
//   lazy quote    one article: "> a", then "a" lines to 1 MiB (one block per line)
//   1-letter par  one article of one-letter paragraphs to 1 MiB
//   setext        one article of setext headings ("a", "=") to 1 MiB
//   hard breaks   one article of "a" lines ending in a backslash to 1 MiB
//   - item        one article of a plain list of "- item" to 1 MiB
//   20 slow       20 articles of 50 KiB of nested brackets, each over its render budget
//   20 crashes    20 articles that crash the body worker (a build with the test hooks)
//   ZWJ chain     one article: emoji joined by zero-width joiners to 1 MiB, no break opportunity
//   *a* runs      one article: "*a*" repeated to 1 MiB without a blank
//
// As the feed service delivers them: the page goes out at once, each body behind a
// placeholder, and the bodies are rendered by the body worker one after the other and put
// in place as each ends. For each page: from its arrival (the player taking it at once with
// "New entries" when the page is already showing articles) until its cards show (every
// title, "titles s", target below 1 s), and until every article body is rendered, laid out
// and the player has scrolled the list to its end a screenful per tick ("shown s"), how late a
// 5 ms timer on the interface thread fires (p99, target below 16 ms), the longest delivery of
// one event on that thread in processor time (target below 100 ms) and the process's peak
// resident memory while the page is shown (target below 150 MiB).
//
// Then "show more" to 10 pages of 20 ordinary articles, the list open at its end: for each
// page, the longest delivery of one event in processor time from the page's arrival until
// its cards show and their bodies are laid out (target below 100 ms whatever the length of
// the list already shown). Then "show more" to 4 pages of the longest articles: after a
// page of 20 ordinary ones, three pages each of one article of 620 KiB of one-letter
// paragraphs (about 6 million pixels of text, shown in its card at a bounded height and
// scrolled within it) and 19 ordinary ones; the same figures.
//
// Then a resize of the window and a push refresh with the list at 40 and at 800 cards: the
// longest event of each (target: 800 within 1.3 times 40, none over 50 ms).
//
// Then the rendering of hostile article bodies (patterns repeated to a quarter, a half and a
// whole mebibyte) on one core, beside ordinary patch notes of the same sizes: the processor
// time of `render_update_body` (target: at most 1 s per MiB, and doubling the size at most
// about doubles the time).
//
//   feed_bench [--quick] [--only NAME]
//       --quick: articles a sixteenth as long, for the smoke test; --only: that page alone
//
// Exit status: 0 when every page was shown and laid out, 1 when not. With --quick also 1
// when one event held the interface thread for more than half a second of processor time:
// far above the target, so that no small or loaded machine reaches it, only a window that
// lays out whole bodies at once again.

#include <QApplication>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/launcher.h"
#include "app/model/body_worker.h"
#include "app/model/body_worker_main.h"
#include "app/model/feed.h"
#include "app/model/update_body.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/feed/update_body_view.h"
#include "bench_launcher.h"
#include "support/hostile_markdown.h"
#include "window_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace mirval;
using namespace mirval::app;
using namespace mirval::bench;

// Ordinary patch notes of about `bytes`: a heading now and then, paragraphs with a bold
// word and a link.
std::string patch_notes(std::size_t bytes, unsigned seed) {
  std::string text;
  for (unsigned n = 0; text.size() < bytes; ++n) {
    if (n % 40 == 0) text += fmt::format("## Changes, part {}\n\n", n / 40 + 1);
    text += fmt::format(
        "**Fixed** an issue where the skill {0} of the {1} class could be used during a siege without its "
        "cost; see [the details](https://www.example.com/notes/{1}/{0}) for the full list of the changes.\n\n",
        n + seed, seed % 31);
  }
  return text;
}

std::string short_lines(std::size_t lines) {
  std::string text;
  for (std::size_t n = 0; n < lines; ++n) text += fmt::format("Fixed item {} in the shop\n", n);
  return text;
}

// Short lines, each with a bold word, with no blank line between them: one paragraph.
std::string bold_lines(std::size_t lines) {
  std::string text;
  for (std::size_t n = 0; n < lines; ++n) text += fmt::format("**Fixed** item {} in the shop\n", n);
  return text;
}

// A body holding this text crashes the body worker of a build with the test hooks.
constexpr std::string_view kCrash = "CRASH-THE-BENCH";

feed::Entry article(std::uint64_t id, std::string body) {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 1;
  entry.version = fmt::format("2.{}", id % 100);
  entry.title = fmt::format("Patch notes {}", id);
  entry.body = std::move(body);
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'740'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  return entry;
}

struct Page {
  std::string name;
  std::vector<feed::Entry> entries;
};

// The parts of the run follow one another in one window, each opened by a first page while
// the page is read. A first page keeps the listed articles older than its own (the pages
// below it) and drops only those it covers; so each part lists articles older than every
// part before it (ids from 100,000 up here, then from 90,000, 80,000, 70,000 and 60,000
// down), and its first page clears the cards the part before left.
std::vector<Page> pages(bool quick) {
  const std::size_t scale = quick ? 16 : 1;
  std::uint64_t id = 100'000;
  std::vector<Page> out;
  Page baseline{"baseline", {}};
  for (int i = 0; i < 3; ++i) baseline.entries.push_back(article(++id, patch_notes(2048, i)));
  out.push_back(std::move(baseline));
  Page twenty{"20 articles", {}};
  for (int i = 0; i < 20; ++i) twenty.entries.push_back(article(++id, patch_notes(41 * 1024 / scale, i)));
  out.push_back(std::move(twenty));
  out.push_back(Page{"30000 lines", {article(++id, short_lines(30000 / scale))}});
  out.push_back(Page{"1 MiB", {article(++id, patch_notes((1 << 20) / scale - 4096, 7))}});
  out.push_back(Page{"30000 bold", {article(++id, bold_lines(30000 / scale))}});
  out.push_back(Page{"1 MiB [", {article(++id, std::string((1 << 20) / scale - 4096, '['))}});
  const std::size_t mib = (1 << 20) / scale - 4096;
  out.push_back(Page{"lazy quote", {article(++id, "> a\n" + test::repeated_markdown("a\n", mib - 4))}});
  out.push_back(Page{"1-letter par", {article(++id, test::repeated_markdown("a\n\n", mib))}});
  out.push_back(Page{"setext", {article(++id, test::repeated_markdown("a\n=\n", mib))}});
  out.push_back(Page{"hard breaks", {article(++id, test::repeated_markdown("a\\\n", mib))}});
  out.push_back(Page{"- item", {article(++id, test::repeated_markdown("- item\n", mib))}});
  const auto nested = std::ranges::find_if(test::kHostileMarkdown, [](const test::HostileMarkdown& shape) {
    return std::string_view(shape.name) == "[a]: b [ ]";
  });
  Page slow{"20 slow", {}};
  for (int i = 0; i < 20; ++i) slow.entries.push_back(article(++id, test::hostile_markdown(*nested, 50 * 1024 / scale)));
  out.push_back(std::move(slow));
  Page crashes{"20 crashes", {}};
  for (int i = 0; i < 20; ++i) crashes.entries.push_back(article(++id, fmt::format("**{}** {}", i, kCrash)));
  out.push_back(std::move(crashes));
  // A family of four joined by zero-width joiners, again and again: one grapheme cluster
  // after another with no break opportunity between them.
  out.push_back(Page{"ZWJ chain", {article(++id, test::repeated_markdown(
                                                     "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\u200D", mib))}});
  out.push_back(Page{"*a* runs", {article(++id, test::repeated_markdown("*a*", mib))}});
  return out;
}

// The processor time of rendering hostile bodies as the launcher does, in its body worker
// (this program), beside ordinary patch notes: milliseconds per MiB at each size, the best of
// three runs, and the growth from one size to the next; a body the parser would take longer
// over is cut at its budget ("cut"). False when one misses the budget of 1 s per MiB and the
// allowance, or grows more than about 2.2 times per doubling.
bool render_hostile_bodies(bool quick) {
  const std::size_t sizes[] = {256 * 1024, 512 * 1024, 1024 * 1024};
  BodyWorker worker;
  const double allowance_ms = std::chrono::duration<double, std::milli>(BodyWorkerOptions::default_allowance()).count();
  fmt::print("\n{:<16} {:>14} {:>14} {:>14} {:>7} {:>7}   rendering in the body worker, ms of processor time per MiB\n",
             "body", "256 KiB", "512 KiB", "1 MiB", "x2", "x2");
  bool met = true;
  for (const test::HostileMarkdown& shape : test::kHostileMarkdown) {
    std::vector<double> times;
    std::string cells;
    for (const std::size_t size : sizes) {
      const std::size_t bytes = quick ? size / 16 : size;
      const std::string body = test::hostile_markdown(shape, bytes);
      const double mib = static_cast<double>(body.size()) / (1 << 20);
      double best = 1e12;
      bool cut = false;
      for (int run = 0; run < 3; ++run) {
        const UpdateBody rendered = worker.render(std::nullopt, body);
        const double ms = std::chrono::duration<double, std::milli>(worker.last_cpu_time()).count();
        if (ms < best) cut = worker.last_end() != BodyRenderEnd::Rendered;
        best = std::min(best, ms);
        if (rendered.blocks.empty()) best = 1e12;
      }
      times.push_back(best);
      cells += fmt::format(" {:>10.1f}{:>4}", best / mib, cut ? "cut" : "");
      met = met && best <= 1000.0 * mib + allowance_ms + 20;
    }
    std::string growth;
    for (std::size_t i = 1; i < times.size(); ++i) {
      growth += fmt::format(" {:>7.2f}", times[i] / std::max(times[i - 1], 1.0));
      met = met && times[i] <= 2.2 * times[i - 1] + 20;
    }
    fmt::print("{:<16}{}{}\n", shape.name, cells, growth);
  }
  fmt::print("targets (1 s per MiB and {:.0f} ms, at most 2.2 times per doubling): {}\n", allowance_ms,
             met ? "met" : "missed");
  return met;
}

// The process's resident memory in MiB as /proc/self/status gives it: "VmRSS" now or
// "VmHWM" at its peak since the last reset.
double memory_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
    }
  }
  return 0;
}

// Starts the peak over from the memory resident now.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Cards of a list shown before wait hidden for their deferred deletion: only the shown count.
std::size_t cards_shown(QWidget& window) {
  static const QRegularExpression card(QStringLiteral("^game-update-\\d+$"));
  return static_cast<std::size_t>(
      std::ranges::count_if(window.findChildren<QWidget*>(card), [](const QWidget* c) { return c->isVisible(); }));
}

bool bodies_laid_out(QWidget& window) {
  if (!window.findChildren<QWidget*>(QStringLiteral("game-update-body-pending")).empty()) return false;
  // By name: the view has no meta-object of its own, so only the name tells it apart.
  for (const ui::UpdateBodyView* body :
       window.findChildren<ui::UpdateBodyView*>(QStringLiteral("game-update-body"))) {
    if (body->isVisible() && !body->laid_out()) return false;
  }
  return true;
}

// As the feed service's renderer thread does: renders the page's bodies one after the other
// and hands each to the interface thread as its event, until `stop`.
std::thread render_bodies(QApplication& app, Launcher& launcher, unsigned feed_server, ServiceBodies& bodies,
                          const std::vector<feed::Entry>& jobs, std::stop_token stop) {
  return std::thread([&app, &launcher, feed_server, &bodies, &jobs, stop] {
    for (const feed::Entry& job : jobs) {
      std::shared_ptr<const feed::EntryRendering> done = bodies.render(job, stop);
      if (!done) return;
      QMetaObject::invokeMethod(
          &app,
          [&launcher, feed_server, rendered = feed::BodyRendered{job.rendering, std::move(done)}] {
            launcher.apply_feed_event(feed_server, rendered);
          },
          Qt::QueuedConnection);
    }
  });
}

// The slowest deliveries of a phase, at most `count`.
void print_slowest(const TimedApplication::Phase& work, std::size_t count) {
  for (std::size_t i = 0; i < std::min(work.slowest.size(), count); ++i) {
    fmt::print("    {:7.2f} ms cpu {:7.2f} ms wall  {}\n", work.slowest[i].cpu_ms, work.slowest[i].wall_ms,
               work.slowest[i].what);
  }
}

// "Show more" pressed again and again, the list scrolled to its end before each: `pages`
// pages of 20 articles, ordinary ones and, from the second page on, `long_body` first when
// it is given, whose bodies are rendered before each page arrives (as a service that has
// rendered them does), so that what is measured is the window taking the page in.
bool show_more(TimedApplication& app, QWidget& window, Launcher& launcher, QScrollArea& list, unsigned feed_server,
               BodyWorker& worker, bool quick, std::size_t pages, const std::string& long_body = {}) {
  constexpr std::size_t kPerPage = 20;
  fmt::print("\n{:<12} {:>8} {:>11} {:>11} {:>9}   \"show more\" to {} pages of {}{}\n", "entries", "shown s",
             "longest cpu", "longest wall", "peak MiB", pages, kPerPage,
             long_body.empty() ? "" : fmt::format(", one of {} KiB of one-letter paragraphs on each after the first",
                                                  long_body.size() >> 10));
  std::uint64_t id = long_body.empty() ? 90'000 : 80'000;
  auto page_of = [&](std::size_t page) {
    std::vector<feed::Entry> entries;
    for (std::size_t i = 0; i < kPerPage; ++i) {
      --id;
      const bool long_one = i == 0 && page > 1 && !long_body.empty();
      feed::Entry entry = article(id, long_one ? long_body : patch_notes(quick ? 512 : 2048, static_cast<unsigned>(id)));
      entry.rendering = std::make_shared<const feed::EntryRendering>(
          feed::EntryRendering{worker.render(entry.title, entry.body), false});
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  bool shown = true;
  bool met = true;
  for (std::size_t page = 1; page <= pages; ++page) {
    std::vector<feed::Entry> entries = page_of(page);
    const std::size_t count = page * kPerPage;
    QScrollBar* bar = list.verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    ::malloc_trim(0);
    reset_peak_memory();
    app.begin_phase();
    const auto arrived = ProbeClock::now();
    QTimer::singleShot(0, [&, cursor = fmt::format("c{}", page)] {
      if (page == 1) {
        launcher.apply_feed_event(feed_server, feed::FirstPage{std::move(entries), cursor, true});
        if (launcher.feed.frozen) launcher.mark_visible_feed_read();
      } else {
        launcher.apply_feed_event(feed_server, feed::NextPage{std::move(entries), cursor});
      }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      done = cards_shown(window) == count && bodies_laid_out(window);
    }
    settle();
    const double seconds = std::chrono::duration<double>(ProbeClock::now() - arrived).count();
    const TimedApplication::Phase work = app.end_phase();
    const double longest_cpu = work.slowest.empty() ? 0 : work.slowest.front().cpu_ms;
    double longest_wall = 0;
    for (const auto& delivery : work.slowest) longest_wall = std::max(longest_wall, delivery.wall_ms);
    const double peak = memory_mib("VmHWM");
    fmt::print("{:<12} {:>8.2f} {:>11.2f} {:>11.2f} {:>9.1f}\n", count, seconds, longest_cpu, longest_wall, peak);
    print_slowest(work, 3);
    if (!done) {
      std::fprintf(stderr, "feed_bench: \"show more\" to %zu entries was not shown and laid out\n", count);
      shown = false;
    }
    met = met && longest_cpu < 100 && peak < 150;
  }
  if (!quick) fmt::print("targets (longest < 100 ms, peak < 150 MiB): {}\n", met ? "met" : "missed");
  return shown;
}

// "Show more" pressed forty times, the list scrolled to its end before each: pages of 20
// articles of about 5 KiB as the feed service delivers them (each body behind a placeholder,
// its rendering following from the renderer's thread), each page measured from its arrival
// until its cards show and their bodies are laid out. What one page costs must not depend on
// how many cards the list already holds: the longest event of pages 36-40 within 1.3 times
// that of pages 2-6, and none over 50 ms.
bool show_more_forty(TimedApplication& app, QWidget& window, Launcher& launcher, QScrollArea& list,
                     unsigned feed_server, const std::shared_ptr<BodyWorker>& worker, bool quick) {
  constexpr std::size_t kPerPage = 20;
  constexpr std::size_t kPages = 40;
  fmt::print("\n{:<12} {:>8} {:>11} {:>11} {:>11} {:>9}   \"show more\" to {} pages of {} as the service delivers them\n",
             "entries", "shown s", "longest cpu", "longest wall", "page cpu", "RSS MiB", kPages, kPerPage);
  std::uint64_t id = 70'000;
  std::vector<double> longest(kPages + 1, 0);
  bool shown = true;
  for (std::size_t page = 1; page <= kPages; ++page) {
    std::vector<feed::Entry> entries;
    for (std::size_t i = 0; i < kPerPage; ++i) {
      --id;
      entries.push_back(article(id, patch_notes(quick ? 1024 : 5 * 1024, static_cast<unsigned>(id))));
    }
    ServiceBodies bodies(worker);
    std::vector<feed::Entry> jobs = bodies.attach(entries);
    const std::size_t count = page * kPerPage;
    QScrollBar* bar = list.verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    app.begin_phase();
    const auto arrived = ProbeClock::now();
    std::stop_source stop;
    std::thread renderer;
    QTimer::singleShot(0, [&, cursor = fmt::format("f{}", page)] {
      if (page == 1) {
        launcher.apply_feed_event(feed_server, feed::FirstPage{std::move(entries), cursor, true});
        if (launcher.feed.frozen) launcher.mark_visible_feed_read();
      } else {
        launcher.apply_feed_event(feed_server, feed::NextPage{std::move(entries), cursor});
      }
      renderer = render_bodies(app, launcher, feed_server, bodies, jobs, stop.get_token());
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      done = renderer.joinable() && cards_shown(window) == count && bodies_laid_out(window);
    }
    stop.request_stop();
    if (renderer.joinable()) renderer.join();
    settle();
    const double seconds = std::chrono::duration<double>(ProbeClock::now() - arrived).count();
    const TimedApplication::Phase work = app.end_phase();
    longest[page] = work.slowest.empty() ? 0 : work.slowest.front().cpu_ms;
    double longest_wall = 0;
    for (const auto& delivery : work.slowest) longest_wall = std::max(longest_wall, delivery.wall_ms);
    fmt::print("{:<12} {:>8.2f} {:>11.2f} {:>11.2f} {:>11.1f} {:>9.1f}\n", count, seconds, longest[page], longest_wall,
               work.cpu_ms, memory_mib("VmRSS"));
    if (page == 2 || page == 36 || page == kPages) print_slowest(work, 3);
    if (!done) {
      std::fprintf(stderr, "feed_bench: \"show more\" to %zu entries was not shown and laid out\n", count);
      shown = false;
    }
  }
  const double early = *std::max_element(longest.begin() + 2, longest.begin() + 7);
  const double late = *std::max_element(longest.begin() + 36, longest.end());
  const double worst = *std::max_element(longest.begin() + 1, longest.end());
  const bool met = late <= 1.3 * early && worst <= 50;
  fmt::print("longest event, pages 2-6: {:.2f} ms, pages 36-40: {:.2f} ms ({:.2f} times), all pages: {:.2f} ms\n",
             early, late, late / std::max(early, 1e-3), worst);
  if (!quick) fmt::print("targets (pages 36-40 within 1.3 times pages 2-6, none over 50 ms): {}\n", met ? "met" : "missed");
  return shown;
}

// The longest delivery of one event on the interface thread from `act` (run as one event of
// its own) until `done` holds and the queued work after it has run; negative when `done`
// never held within a minute.
double longest_event(TimedApplication& app, const std::function<void()>& act, const std::function<bool()>& done) {
  settle();
  app.begin_phase();
  QTimer::singleShot(0, act);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < limit) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    held = done();
  }
  settle();
  const TimedApplication::Phase work = app.end_phase();
  if (!held) return -1;
  if (std::getenv("MIRVAL_BENCH_SLOWEST") != nullptr) print_slowest(work, 3);
  return work.slowest.empty() ? 0 : work.slowest.front().cpu_ms;
}

// A resize of the window and a push refresh with the list at 40 and at 800 cards of about
// 5 KiB (bodies rendered before each page arrives, as a service that has rendered them
// does), the list scrolled to its middle: the longest event of three resizes (1600x1000,
// 860x600, back to 1050x700) until every card is placed at the new width, and of a push
// that brings one new article until its list is shown. Neither may depend on the length of
// the list: 800 within 1.3 times 40, none over 50 ms.
bool resize_and_push(TimedApplication& app, QWidget& window, Launcher& launcher, QScrollArea& list,
                     unsigned feed_server, BodyWorker& worker, bool quick) {
  constexpr std::size_t kPerPage = 20;
  fmt::print("\n{:<8} {:>12} {:>12} {:>12}   resize and push, the list scrolled to its middle\n", "cards",
             "resize cpu", "push cpu", "RSS MiB");
  std::uint64_t id = 60'000;
  auto rendered = [&](std::uint64_t at) {
    feed::Entry entry = article(at, patch_notes(quick ? 1024 : 5 * 1024, static_cast<unsigned>(at)));
    entry.rendering = std::make_shared<const feed::EntryRendering>(
        feed::EntryRendering{worker.render(entry.title, entry.body), false});
    return entry;
  };
  auto* cards = dynamic_cast<ui::FeedCardList*>(window.findChild<QWidget*>(QStringLiteral("game-update-cards")));
  auto shown = [&](std::size_t count) {
    return cards_shown(window) == count && bodies_laid_out(window) && (cards == nullptr || cards->settled());
  };
  double resize[2] = {0, 0};
  double push[2] = {0, 0};
  bool all_shown = true;
  const std::size_t lengths[2] = {40, 800};
  for (int at = 0; at < 2; ++at) {
    const std::size_t count = lengths[at];
    std::vector<feed::Entry> first;
    for (std::size_t i = 0; i < kPerPage; ++i) first.push_back(rendered(--id));
    launcher.apply_feed_event(feed_server, feed::FirstPage{first, std::string("r2"), true});
    if (launcher.feed.frozen) launcher.mark_visible_feed_read();
    for (std::size_t page = 2; page * kPerPage <= count; ++page) {
      std::vector<feed::Entry> entries;
      for (std::size_t i = 0; i < kPerPage; ++i) entries.push_back(rendered(--id));
      launcher.apply_feed_event(feed_server, feed::NextPage{std::move(entries), fmt::format("r{}", page + 1)});
      settle();
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!shown(count) && std::chrono::steady_clock::now() < limit) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QScrollBar* bar = list.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    settle();
    for (const QSize size : {QSize(1600, 1000), QSize(860, 600), QSize(1050, 700)}) {
      const double longest = longest_event(app, [&] { window.resize(size); }, [&] { return shown(count); });
      all_shown = all_shown && longest >= 0;
      resize[at] = std::max(resize[at], longest);
    }
    // One new article at the top of a first page that is now the whole feed (no cursor): the
    // feed is in view, so the list the player reads stays behind "New entries", refreshed to
    // the 19 articles of the first page still listed, and every other card goes. (A page with
    // a cursor would cover only its own articles' places and keep the pages below it.)
    std::vector<feed::Entry> pushed{rendered(900'000 + static_cast<std::uint64_t>(at))};
    pushed.insert(pushed.end(), first.begin(), first.end() - 1);
    push[at] = longest_event(
        app, [&] { launcher.apply_feed_event(feed_server, feed::FirstPage{pushed, std::nullopt, true}); },
        [&] { return shown(kPerPage - 1); });
    all_shown = all_shown && push[at] >= 0;
    fmt::print("{:<8} {:>12.2f} {:>12.2f} {:>12.1f}\n", count, resize[at], push[at], memory_mib("VmRSS"));
    launcher.mark_visible_feed_read();
    settle();
  }
  const bool met = resize[1] <= 1.3 * resize[0] && push[1] <= 1.3 * push[0] && resize[1] <= 50 && push[1] <= 50;
  fmt::print("resize at 800 / at 40: {:.2f} times; push at 800 / at 40: {:.2f} times\n",
             resize[1] / std::max(resize[0], 1e-3), push[1] / std::max(push[0], 1e-3));
  if (!quick) fmt::print("targets (800 within 1.3 times 40, none over 50 ms): {}\n", met ? "met" : "missed");
  if (!all_shown) std::fprintf(stderr, "feed_bench: a resize or a push was not shown and laid out\n");
  return all_shown;
}

int run(TimedApplication& app, bool quick, std::string_view only) {
  ui::setup_ui_fonts(app, false);
  std::optional<BenchLauncher> launched = start_bench_launcher("feed_bench");
  if (!launched) return 1;
  ui::MainWindow* window = launched->window.get();
  const std::shared_ptr<Launcher>& launcher = launched->launcher;
  launcher->open_game_updates();
  settle();
  auto* list = window->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
  if (list == nullptr || !list->isVisible()) {
    std::fprintf(stderr, "feed_bench: the Game updates page is not shown\n");
    return 1;
  }
  const unsigned feed_server = launcher->feed.subscribed_server.value_or(1);

  fmt::print("feed_bench: {} cores, load {}{}\n", std::thread::hardware_concurrency(), load_average(),
             quick ? " (quick: shorter articles; only a stall or a block over 500 ms fails)" : "");
  fmt::print("{:<12} {:>6} {:>8} {:>8} {:>7} {:>9} {:>9} {:>9} {:>11} {:>11} {:>9}\n", "page", "KiB", "titles s",
             "shown s", "ticks", "median", "p99 ms", "max ms", "longest cpu", "longest wall", "peak MiB");
  auto worker = std::make_shared<BodyWorker>();
  bool all_shown = true;
  bool met = true;
  bool smoke_passed = true;
  for (Page& page : pages(quick)) {
    if (!only.empty() && page.name != only) continue;
    std::size_t bytes = 0;
    for (const feed::Entry& entry : page.entries) bytes += entry.body.size();
    // As the feed service delivers a page: at once, with a placeholder for each body, whose
    // renderings follow from its renderer's thread one by one.
    ServiceBodies bodies(worker);
    std::vector<feed::Entry> jobs = bodies.attach(page.entries);
    const std::size_t count = page.entries.size();
    ::malloc_trim(0);
    reset_peak_memory();
    app.begin_phase();
    const auto arrived = ProbeClock::now();
    std::stop_source stop;
    std::thread renderer;
    QTimer::singleShot(0, [&] {
      launcher->apply_feed_event(feed_server, feed::FirstPage{std::move(page.entries), std::nullopt, true});
      // With the page open, a first page of new articles waits behind "New entries" while the
      // list the player reads stays as it was; the player takes it at once, as the button does.
      if (launcher->feed.frozen) launcher->mark_visible_feed_read();
      renderer = render_bodies(app, *launcher, feed_server, bodies, jobs, stop.get_token());
    });
    // Once every body is laid out, the player scrolls down a screenful per tick to the end.
    bool at_end = false;
    double titles_seconds = 0;
    double shown_seconds = 0;
    const std::vector<double> drift = DriftProbe().record(
        [&] {
          // Asked until the page is shown, not on every tick of the scrolling: walking the
          // window's widgets and every block would add to the lateness measured.
          if (shown_seconds == 0) {
            if (cards_shown(*window) != count) return false;
            if (titles_seconds == 0) titles_seconds = std::chrono::duration<double>(ProbeClock::now() - arrived).count();
            if (!bodies_laid_out(*window)) return false;
            shown_seconds = std::chrono::duration<double>(ProbeClock::now() - arrived).count();
          }
          QScrollBar* bar = list->verticalScrollBar();
          if (at_end) return true;
          at_end = bar->value() >= bar->maximum();
          bar->setValue(bar->value() + list->viewport()->height());
          return false;
        },
        quick ? std::chrono::minutes(2) : std::chrono::minutes(5));
    stop.request_stop();
    if (renderer.joinable()) renderer.join();
    const TimedApplication::Phase work = app.end_phase();
    const double peak = memory_mib("VmHWM");
    const Figures f = figures(drift);
    const double longest_cpu = work.slowest.empty() ? 0 : work.slowest.front().cpu_ms;
    double longest_wall = 0;
    for (const auto& delivery : work.slowest) longest_wall = std::max(longest_wall, delivery.wall_ms);
    fmt::print("{:<12} {:>6} {:>8.2f} {:>8.2f} {:>7} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.2f} {:>11.2f} {:>9.1f}\n",
               page.name, bytes >> 10, titles_seconds, shown_seconds, f.count, f.median, f.p99, f.max, longest_cpu,
               longest_wall, peak);
    print_slowest(work, work.slowest.size());
    if (!at_end) {
      std::fprintf(stderr, "feed_bench: \"%s\" was not shown and laid out to its end\n", page.name.c_str());
      all_shown = false;
    }
    met = met && f.p99 < 16 && longest_cpu < 100 && peak < 150 && titles_seconds < 1;
    if (quick && longest_cpu > 500) {
      std::fprintf(stderr, "feed_bench: \"%s\" held the interface thread for %.0f ms\n", page.name.c_str(), longest_cpu);
      smoke_passed = false;
    }
  }
  if (!quick) {
    fmt::print("targets (titles < 1 s, p99 < 16 ms, longest < 100 ms, peak < 150 MiB): {}\n", met ? "met" : "missed");
  }
  if (only.empty() || only == "show more") {
    all_shown = show_more(app, *window, *launcher, *list, feed_server, *worker, quick, 10) && all_shown;
  }
  if (only.empty() || only == "show more long") {
    // The longest legal articles, three pages of them: one-letter paragraphs to 620 KiB.
    const std::string letters = test::repeated_markdown("a\n\n", 620 * 1024 / (quick ? 16 : 1));
    all_shown = show_more(app, *window, *launcher, *list, feed_server, *worker, quick, 4, letters) && all_shown;
  }
  if (only.empty() || only == "show more 40") {
    all_shown = show_more_forty(app, *window, *launcher, *list, feed_server, worker, quick) && all_shown;
  }
  if (only.empty() || only == "resize and push") {
    all_shown = resize_and_push(app, *window, *launcher, *list, feed_server, *worker, quick) && all_shown;
  }
  if (only.empty()) render_hostile_bodies(quick);
  return all_shown && smoke_passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The bodies' worker is this program, as it is the launcher's.
  if (argc == 2 && argv[1] == mirval::app::kBodyWorkerArgument) {
    return mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO);
  }
  bool quick = false;
  std::string_view only;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s [--quick] [--only PAGE]\n", argv[0]);
    return 2;
  }
  // The worker (this program) crashes on the crash page's bodies, where the build has the hooks.
  ::setenv("MIRVAL_BODY_WORKER_CRASH", kCrash.data(), 1);
  // A data folder of its own, so that no settings or read marks of a real launcher are touched.
  const fs::path data = fs::temp_directory_path() / fmt::format("mirval-feed-bench-{}", ::getpid());
  fs::remove_all(data);
  fs::create_directories(data);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  quiet_toolkit_messages();
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  int status = 0;
  {
    TimedApplication app(qt_argc, qt_argv);
    status = run(app, quick, only);
  }
  fs::remove_all(data);
  return status;
}
