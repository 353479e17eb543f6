// The queue of the player's account changes, against its rule: every change lands, or is
// refused by its name, exactly once, in the order asked and with its own outcome; the store's
// wait is waited once for all the changes queued behind it; an end runs everything out before
// it says it is drained, and an end with a deadline refuses what could not land.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/model/store_queue.h"
#include "core/accounts/account_operations.h"
#include "core/common/data_folder.h"
#include "fakes.h"
#include "platform/file_lock.h"
#include "platform/owed_lines.h"
#include "support/event_limit.h"
#include "support/in_child.h"
#include "support/scoped_variables.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

// The world a change meets on the worker: a store another process holds, or not.
struct World {
  bool held = false;
};

// What became of one change.
struct Fate {
  int tries = 0;
  int tries_after_wait = 0;
  bool told_waiting = false;
  int landed = 0;
  bool refused = false;
  // The outcome the change's own work handed back, by the mark it put in the store.
  std::string landed_mark;
  // When it was asked and when it landed, on one count of the run's events.
  int asked_at = 0;
  int landed_at = 0;
};

class StoreQueueTest : public ::testing::Test {
 protected:
  StoreQueueTest() { env_.set("LOCALAPPDATA", (dir_.path() / "local").string()); }

  mirval::test::TempDir dir_;
  mirval::test::ScopedVariables env_;
};

// One seeded run: changes asked, pieces of the worker run (a slow disk: the next change waits
// on the one being written), the store held and freed by another process, the end asked and
// its deadline reached, in any order. The oracle follows every event.
void run_seed(unsigned seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto worker = std::make_shared<FakeExecutor>();
  auto world = std::make_shared<World>();
  std::map<int, Fate> fates;
  std::vector<int> landing_order;
  int drained = 0;
  bool ended = false;
  bool given_up = false;
  std::unique_ptr<StoreQueue> queue;
  StoreQueue::Events events;
  events.waits = [&](const StoreChangeId& id) {
    Fate& fate = fates[std::stoi(id.name)];
    EXPECT_FALSE(fate.told_waiting) << "change " << id.name << " told as waiting twice";
    fate.told_waiting = true;
  };
  events.drained = [&] {
    ++drained;
    EXPECT_TRUE(ended) << "drained without an end asked";
    EXPECT_FALSE(queue->pending()) << "drained while a change waits";
    for (const auto& [n, fate] : fates) EXPECT_EQ(fate.landed, 1) << "change " << n << " at the drain";
  };
  queue = std::make_unique<StoreQueue>(worker, events);

  int asked = 0;
  int events_so_far = 0;
  const auto ask = [&] {
    const int n = asked++;
    fates[n].asked_at = ++events_so_far;
    StoreQueue::Change change;
    const StoreAction actions[] = {StoreAction::Favorite, StoreAction::Delete, StoreAction::Move, StoreAction::Save};
    change.id = StoreChangeId{actions[n % 4], fmt::format("a-{}", n), std::to_string(n), static_cast<std::uint64_t>(n)};
    change.work = [&fates, world, n](const std::filesystem::path&) {
      Fate& fate = fates[n];
      ++fate.tries;
      if (fate.told_waiting) ++fate.tries_after_wait;
      if (world->held) return StoreQueue::busy_refusal();
      StoreOutcome outcome;
      accounts::AccountsStore store = accounts::new_accounts_store();
      store.default_server = std::to_string(n);
      outcome.result = std::move(store);
      return outcome;
    };
    change.land = [&fates, &landing_order, &events_so_far, n](StoreOutcome outcome) {
      Fate& fate = fates[n];
      ++fate.landed;
      fate.landed_at = ++events_so_far;
      EXPECT_EQ(fate.landed, 1) << "change " << n << " landed twice";
      landing_order.push_back(n);
      if (outcome.result) {
        fate.landed_mark = outcome.result->default_server;
        EXPECT_EQ(fate.landed_mark, std::to_string(n)) << "change " << n << " landed with another's outcome";
        EXPECT_GE(fate.tries, 1);
      } else {
        fate.refused = true;
        EXPECT_TRUE(outcome.refused_as(accounts::StoreNoticeKind::Busy)) << "change " << n;
      }
    };
    queue->push(std::move(change));
  };

  for (int step = 0; step < 80; ++step) {
    if (chance(35)) ask();
    if (chance(40)) worker->run_one();
    if (chance(10)) world->held = !world->held;
    if (!ended && chance(4)) {
      ended = true;
      queue->end();
    }
    if (ended && !given_up && chance(5)) {
      given_up = true;
      queue->give_up();
      // Nothing waits behind the deadline but the change already on the worker.
      EXPECT_LE(worker->queued(), 1u);
    }
  }
  // The holder goes or stays; everything on its way runs out.
  if (chance(50)) world->held = false;
  worker->run_all();
  EXPECT_FALSE(queue->pending());
  if (!ended) {
    ended = true;
    queue->end();
  }
  EXPECT_EQ(drained, 1);

  // Never lost, never twice, in the order asked.
  for (const auto& [n, fate] : fates) {
    SCOPED_TRACE(fmt::format("change {}", n));
    EXPECT_EQ(fate.landed, 1);
    // The store's wait is waited once: one try after the wait at most.
    EXPECT_LE(fate.tries_after_wait, 1);
    EXPECT_LE(fate.tries, 2);
    if (fate.refused && fate.tries > 0 && !given_up) {
      // Refused after its own tries: it had waited.
      EXPECT_TRUE(fate.told_waiting);
      EXPECT_EQ(fate.tries, 2);
    }
  }
  // The deadline too: those queued behind the change on the worker are told after it.
  for (std::size_t i = 1; i < landing_order.size(); ++i) EXPECT_LT(landing_order[i - 1], landing_order[i]);
  // A change refused without a try of its own was refused with the one before it (or by the
  // deadline): no change behind a refusal waits the store's time again.
  // And every change already queued behind one refused past its own wait goes with it, untried.
  for (std::size_t i = 0; i + 1 < landing_order.size(); ++i) {
    const Fate& refused = fates[landing_order[i]];
    const Fate& behind = fates[landing_order[i + 1]];
    if (given_up || !refused.refused || refused.tries != 2 || behind.asked_at > refused.landed_at) continue;
    EXPECT_TRUE(behind.refused && behind.tries == 0)
        << "change " << landing_order[i + 1] << " waited the store's time again behind " << landing_order[i];
  }
  for (std::size_t i = 0; i < landing_order.size(); ++i) {
    const Fate& fate = fates[landing_order[i]];
    if (fate.refused && fate.tries == 0 && !given_up) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(fates[landing_order[i - 1]].refused) << "change " << landing_order[i] << " refused alone untried";
    }
  }
}

TEST_F(StoreQueueTest, EveryChangeLandsOrIsRefusedOnceInOrderWithOneWaitAndTheEndDrains) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    run_seed(seed);
    if (HasFailure()) return;
  }
}

// The named rows of the rule beside the generator.
TEST_F(StoreQueueTest, ARefusalPastTheWaitTakesTheChangesBehindItAlongEachByItsName) {
  auto worker = std::make_shared<FakeExecutor>();
  std::vector<std::string> told;
  int waits = 0;
  StoreQueue queue(worker, {[&](const StoreChangeId&) { ++waits; }, nullptr});
  int tries = 0;
  for (const char* login : {"archer", "bard", "cleric"}) {
    StoreQueue::Change change;
    change.id = StoreChangeId{StoreAction::Favorite, login, login};
    change.work = [&tries](const std::filesystem::path&) {
      ++tries;
      return StoreQueue::busy_refusal();
    };
    change.land = [&told, id = change.id](StoreOutcome outcome) {
      ASSERT_FALSE(outcome.result);
      told.push_back(refused_change_words(id));
    };
    queue.push(std::move(change));
  }
  worker->run_all();
  // The first: a brief try and one wait; the two behind it: no try at all.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(told, (std::vector<std::string>{"Звезда для «archer» не сохранена: аккаунты заняты другим процессом",
                                            "Звезда для «bard» не сохранена: аккаунты заняты другим процессом",
                                            "Звезда для «cleric» не сохранена: аккаунты заняты другим процессом"}));
  EXPECT_FALSE(queue.pending());
}

// A change of one account, by its login: its work is `work`, its landing is recorded in `told`
// in the player's words ("landed" for a change that landed).
StoreQueue::Change star_of(const std::string& login, StoreQueue::Work work, std::vector<std::string>& told) {
  StoreQueue::Change change;
  change.id = StoreChangeId{StoreAction::Favorite, login, login};
  change.work = std::move(work);
  change.land = [&told, id = change.id](StoreOutcome outcome) {
    told.push_back(outcome.result ? "landed" : refused_change_words(id));
  };
  return change;
}

StoreOutcome landed_outcome() {
  StoreOutcome outcome;
  outcome.result = accounts::new_accounts_store();
  return outcome;
}

// Past the end's deadline: a change asked when nothing is on the worker is refused at once,
// by its name, without a try of the store; one asked while a change still holds the worker
// is refused behind it, once that one has landed, so that the player hears of them in the
// order asked. Either way the end's deadline is not pushed back by a new wait for the store.
TEST_F(StoreQueueTest, AChangeAskedPastTheDeadlineIsRefusedWithoutATryInTheOrderAsked) {
  auto worker = std::make_shared<FakeExecutor>();
  std::vector<std::string> told;
  int tries = 0;
  const auto counted = [&tries](const std::filesystem::path&) {
    ++tries;
    return landed_outcome();
  };
  StoreQueue queue(worker, {});
  queue.end();
  queue.give_up();
  queue.push(star_of("archer", counted, told));
  EXPECT_EQ(worker->queued(), 0u);
  EXPECT_EQ(told, (std::vector<std::string>{"Звезда для «archer» не сохранена: аккаунты заняты другим процессом"}));
  EXPECT_FALSE(queue.pending());

  told.clear();
  StoreQueue behind(worker, {});
  behind.push(star_of("archer", counted, told));
  behind.end();
  behind.give_up();
  behind.push(star_of("bard", counted, told));
  EXPECT_EQ(told, std::vector<std::string>{});
  worker->run_all();
  EXPECT_EQ(told, (std::vector<std::string>{"landed", "Звезда для «bard» не сохранена: аккаунты заняты другим процессом"}));
  EXPECT_EQ(tries, 1);
}

// A change on the worker whose first, brief try meets a held store after the end has given up:
// it is refused then and there, by its name, never told as waiting nor tried again.
TEST_F(StoreQueueTest, AFirstTryThatComesBackBusyPastTheDeadlineIsRefusedNotWaited) {
  auto worker = std::make_shared<FakeExecutor>();
  std::vector<std::string> told;
  int waits = 0;
  int tries = 0;
  StoreQueue queue(worker, {[&](const StoreChangeId&) { ++waits; }, nullptr});
  queue.push(star_of("archer", [&tries](const std::filesystem::path&) {
    ++tries;
    return StoreQueue::busy_refusal();
  }, told));
  queue.end();
  queue.give_up();
  worker->run_all();
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(told, (std::vector<std::string>{"Звезда для «archer» не сохранена: аккаунты заняты другим процессом"}));
  EXPECT_FALSE(queue.pending());
}

// Standard error hears of a refused change only while the queue ends (nobody may see the
// window again): a refusal the page tells during the run writes nothing there; one during
// the end writes its words once.
TEST_F(StoreQueueTest, ARefusalIsToldOnStandardErrorOnlyDuringTheEnd) {
  for (const bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "during the end" : "during the run");
    const auto [written, status] = mirval::test::in_child([ending] {
      auto worker = std::make_shared<FakeExecutor>();
      std::vector<std::string> told;
      StoreQueue queue(worker, {});
      queue.push(star_of("archer", [](const std::filesystem::path&) { return StoreQueue::busy_refusal(); }, told));
      if (ending) queue.end();
      worker->run_all();
      if (told.size() != 1) ::_exit(3);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written, ending ? "Звезда для «archer» не сохранена: аккаунты заняты другим процессом\n" : "");
  }
}

// A change owes its refusal on standard error should the end cut the process short, until it
// holds the store: from then on it may be on disk, and the cut names it no more. The cut
// comes inside the change's work, before or after it took the store's lock.
TEST_F(StoreQueueTest, TheCutNamesAChangeOnlyUntilItHoldsTheStore) {
  for (const bool took_lock : {false, true}) {
    SCOPED_TRACE(took_lock ? "cut after the lock was taken" : "cut before the lock");
    const auto [written, status] = mirval::test::in_child([took_lock] {
      auto worker = std::make_shared<FakeExecutor>();
      std::vector<std::string> told;
      StoreQueue queue(worker, {});
      queue.push(star_of("archer", [took_lock](const std::filesystem::path& folder) {
        if (took_lock && !accounts::add_tab(folder, "Твинки")) ::_exit(3);
        platform::owed_lines::write_owed_and_hold(std::chrono::seconds(1));
        ::_exit(0);
        return landed_outcome();
      }, told));
      queue.end();
      worker->run_all();
      ::_exit(4);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written, took_lock ? "" : "Звезда для «archer» не сохранена: аккаунты заняты другим процессом\n");
  }
}

// The store's worker as a thread of its own: the work runs there, and what it hands back is
// collected for the test's thread to run, as the interface thread would.
class ThreadWorker final : public BackgroundExecutor {
 public:
  ~ThreadWorker() override {
    for (std::thread& thread : threads_) thread.join();
  }
  void spawn(Work work) override {
    threads_.emplace_back([this, work = std::move(work)]() mutable {
      Then then = work();
      std::lock_guard hold(mutex_);
      done_.push_back(std::move(then));
      ready_.notify_all();
    });
  }
  // Runs what came back, waiting up to `limit` for it; false when nothing came.
  bool run_returned(std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    if (!ready_.wait_for(hold, limit, [&] { return !done_.empty(); })) return false;
    Then then = std::move(done_.front());
    done_.pop_front();
    hold.unlock();
    if (then) then();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Then> done_;
  std::vector<std::thread> threads_;
};

// The end's deadline cuts the store's wait short: a change waiting its turn with the store's
// own wait (10 s) on a store another holder keeps is refused as the end gives up, not once the
// wait is over.
TEST_F(StoreQueueTest, TheDeadlineCutsTheStoresWaitShort) {
  const auto folder = accounts_store_dir();
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(accounts::add_tab(*folder, "Твинки"));
  auto lock = platform::FileLock::try_acquire(*folder / std::string(accounts::kLockFileName));
  ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
  auto worker = std::make_shared<ThreadWorker>();
  std::vector<std::string> told;
  int waits = 0;
  {
    StoreQueue queue(worker, {[&](const StoreChangeId&) { ++waits; }, nullptr});
    queue.push(star_of("archer", [](const std::filesystem::path& at) {
      StoreOutcome outcome;
      outcome.result = accounts::add_tab(at, "Мейны");
      return outcome;
    }, told));
    // The brief try comes back busy; the change waits again, with the store's wait.
    ASSERT_TRUE(worker->run_returned(mirval::test::kEventLimit));
    ASSERT_EQ(waits, 1);
    queue.end();
    const auto given_up = std::chrono::steady_clock::now();
    queue.give_up();
    ASSERT_TRUE(worker->run_returned(mirval::test::kEventLimit));
    const auto took = std::chrono::steady_clock::now() - given_up;
    EXPECT_LT(took, mirval::test::kLoadAllowance);
    EXPECT_EQ(told, (std::vector<std::string>{"Звезда для «archer» не сохранена: аккаунты заняты другим процессом"}));
  }
}

}  // namespace
}  // namespace mirval::app::test
