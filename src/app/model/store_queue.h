#pragma once

// The queue of the player's changes to the account store. The changes are the player's: each
// one lands, or is refused in words that name the account and the action, exactly once, and
// on what asked for it. The rules live here, in one place:
// - order: one change at a time, in the order asked;
// - the wait for a store another process holds: a change first tries briefly, is told as
//   waiting, then tries once more with the store's own wait, first in line. A change refused
//   past that wait takes the changes queued behind it along: they are refused at once, each
//   by its own name, rather than each waiting the store's time again;
// - the end: a queue asked to end still runs every change in it (and any asked meanwhile) and
//   then says it is drained; an end with a deadline gives up waiting for the store at the
//   deadline, refusing what could not land, each by its name.
// It lives on the user-interface thread; the work runs on the store's worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/model/services.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/accounts_store.h"
#include "platform/owed_lines.h"

namespace mirval::app {

// A change first waits this long for a store another process holds; then the page says the
// store is busy and the change waits the store's own time for it, once.
inline constexpr std::chrono::milliseconds kStoreChangeFirstWait{200};

// What one piece of work of the store's worker hands back to the interface thread.
struct StoreOutcome {
  accounts::StoreResult result = std::unexpected(std::string());
  // The accounts folder could not be found (its text is the result's failure).
  bool no_folder = false;
  // A damage report the work's load left, with the store the repair left when it could be
  // read again.
  std::optional<std::string> report;
  std::optional<accounts::AccountsStore> repaired;
  // What a reading of the store has to tell, beside the store or in its place.
  std::optional<accounts::StoreNotice> notice;
  // Whether the store refused the work as a whole, as `kind`.
  bool refused_as(accounts::StoreNoticeKind kind) const { return !result && result.error().refusal == kind; }
};

// What the player asked for.
enum class StoreAction : std::uint8_t {
  Favorite,       // a star set or taken away
  Delete,         // an account deleted
  Move,           // an account moved to another list
  Save,           // the editor's account saved
  NewList,        // a list made
  DeleteList,     // a list deleted
  Shortcut,       // a shortcut of an account added to or taken from a list
  Bind,           // a key combination bound to an account
  Unbind,         // an account's key binding taken away
  DefaultServer,  // the default server of new accounts stored
  Read,           // a read of a store the start found busy: no change of the player's
};

// Who a change belongs to: the action, the account (or list) by its id and by the name the
// player knows it by, and for a save the opening of the editor it came from.
struct StoreChangeId {
  StoreChangeId() = default;
  explicit StoreChangeId(StoreAction what, std::string account_id = {}, std::string shown_name = {},
                         std::uint64_t editor_opening = 0)
      : action(what), account(std::move(account_id)), name(std::move(shown_name)), opening(editor_opening) {}
  StoreAction action = StoreAction::Read;
  std::string account;
  std::string name;
  std::uint64_t opening = 0;
};

// The kind the controls look a pending change up by ("favorite", "delete", "editor", ...).
std::string_view store_change_kind(StoreAction action);

// The words that tell the player the store refused a change as busy, by its name and action:
// "Звезда для «archer» не сохранена: аккаунты заняты другим процессом".
std::string refused_change_words(const StoreChangeId& id);

class StoreQueue {
 public:
  using Work = std::function<StoreOutcome(const std::filesystem::path&)>;
  // What a change makes of an account once it lands (see `Change::foresee`).
  using Foresee = std::function<void(std::optional<accounts::StoredAccount>&)>;
  struct Change {
    StoreChangeId id;
    // Runs on the store's worker with the accounts folder, under the lock wait of its try.
    Work work;
    // Runs once on the interface thread with the outcome: the store it saved, or why not.
    std::function<void(StoreOutcome)> land;
    // What the change makes of an account once it lands (nothing for an account it does not
    // touch; absent for a delete), so that the account can be shown as the changes on their
    // way will leave it. None for a change of no account.
    Foresee foresee;
  };
  // The queue's own events, on the interface thread.
  struct Events {
    // A change found the store held by another process and waits for it with the store's wait.
    std::function<void(const StoreChangeId&)> waits;
    // An end asked for has come: nothing waits or runs.
    std::function<void()> drained;
  };

  StoreQueue(std::shared_ptr<BackgroundExecutor> worker, Events events);
  ~StoreQueue();
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Queues a change behind those asked before it. After `give_up` it is refused at once.
  void push(Change change);
  // Whether a change waits (queued or on the worker): any, or one of a kind, of one account
  // when one is named.
  bool pending() const { return running_.has_value() || !waiting_.empty(); }
  bool pending_of(std::string_view kind, std::string_view account = {}) const;
  // Whether a save from the editor opening `opening` waits.
  bool save_pending_from(std::uint64_t opening) const;
  // Whether a change of `account` waits, other than a save from the editor opening `opening`.
  bool pending_for_account_but(std::string_view account, std::uint64_t opening) const;
  // `account` (as the store last landed holds it, absent when it holds none) as every change
  // still waiting leaves it, applied in the order asked.
  void foresee(std::optional<accounts::StoredAccount>& account) const;

  // The end: every change in the queue, and any asked meanwhile, runs as it would; once none
  // waits, `drained` follows (at once when none waits now).
  void end();
  // The end's deadline has come: the wait for the store is given up at once, and every change
  // not yet landed is refused, each by its name; the one that holds the store already lands.
  // They are told in the order asked: those queued behind a change on the worker once it has
  // come back (its wait for the store ends at once).
  void give_up();
  bool ending() const { return ending_; }
  // The end is called off once drained (the player stays to read what was refused): changes
  // run as before the end, and a later end is told as drained again.
  void call_off_end() { ending_ = drained_told_ = false; }

  // The store's refusal of a change as a whole: the store is busy.
  static StoreOutcome busy_refusal();

 private:
  struct Entry {
    Change change;
    bool waited = false;
    // The change's refusal, owed on standard error should the end be cut short before it lands.
    platform::owed_lines::Ticket owed = platform::owed_lines::kNone;
  };
  // Lands the change: a refusal as busy during the end is told on standard error too (nobody
  // may see the window again), once; the line it owed is settled either way.
  void settle(Entry entry, StoreOutcome outcome);
  void run_next();
  void landed(Entry entry, StoreOutcome outcome);
  // Refuses every player's change still queued, in order, each by its own landing.
  void refuse_waiting();
  // Whether a change that `matches` waits (queued or on the worker).
  bool any_pending(const std::function<bool(const Entry&)>& matches) const;
  bool is_idle_end() const { return ending_ && !pending(); }

  std::shared_ptr<BackgroundExecutor> worker_;
  Events events_;
  std::deque<Entry> waiting_;
  std::optional<Entry> running_;
  bool ending_ = false;
  bool drained_told_ = false;
  bool given_up_ = false;
  // Raised by `give_up`: the worker's wait for the lock ends at once.
  std::shared_ptr<std::atomic<bool>> give_up_flag_ = std::make_shared<std::atomic<bool>>(false);
  // Results that come back after the queue is gone are dropped.
  std::shared_ptr<StoreQueue*> self_ = std::make_shared<StoreQueue*>(this);
};

}  // namespace mirval::app
