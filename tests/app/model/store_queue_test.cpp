// The queue of the player's account changes, against its rule: every change lands, or is
// refused by its name, exactly once, in the order asked and with its own outcome; the store's
// wait is waited once for all the changes queued behind it; an end runs everything out before
// it says it is drained, and an end with a deadline refuses what could not land.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/model/store_queue.h"
#include "fakes.h"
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

}  // namespace
}  // namespace mirval::app::test
