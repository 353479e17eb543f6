#include "app/model/store_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/model/messages.h"
#include "core/common/data_folder.h"

namespace mirval::app {
std::string_view store_change_kind(StoreAction action) {
  switch (action) {
    case StoreAction::Favorite: return "favorite";
    case StoreAction::Delete: return "delete";
    case StoreAction::Move: return "move";
    case StoreAction::Save: return "editor";
    case StoreAction::NewList:
    case StoreAction::DeleteList: return "list";
    case StoreAction::Shortcut: return "shortcut";
    case StoreAction::Bind: return "bind";
    case StoreAction::Unbind: return "unbind";
    case StoreAction::DefaultServer: return "default-server";
    case StoreAction::Read: return "read";
  }
  return "";
}

std::string refused_change_words(const StoreChangeId& id) {
  const auto named = [&](std::string_view words) { return fmt::format(fmt::runtime(words), id.name); };
  switch (id.action) {
    case StoreAction::Favorite: return named(msg::kStarRefused);
    case StoreAction::Delete: return named(msg::kDeleteRefused);
    case StoreAction::Move: return named(msg::kMoveRefused);
    case StoreAction::Save: return named(msg::kSaveRefused);
    case StoreAction::NewList: return named(msg::kNewListRefused);
    case StoreAction::DeleteList: return named(msg::kDeleteListRefused);
    case StoreAction::Shortcut: return named(msg::kShortcutRefused);
    case StoreAction::Bind: return named(msg::kBindRefused);
    case StoreAction::Unbind: return named(msg::kUnbindRefused);
    case StoreAction::DefaultServer: return fmt::format(fmt::runtime(msg::kServerNotStored), accounts::kStoreBusy);
    case StoreAction::Read: return fmt::format(fmt::runtime(msg::kAccountsUnreadable), accounts::kStoreBusy);
  }
  return {};
}

StoreQueue::StoreQueue(std::shared_ptr<BackgroundExecutor> worker, Events events)
    : worker_(std::move(worker)), events_(std::move(events)) {}

StoreQueue::~StoreQueue() {
  // Work still on the worker stops waiting for the store; its result finds no queue.
  give_up_flag_->store(true);
  *self_ = nullptr;
}

StoreOutcome StoreQueue::busy_refusal() {
  StoreOutcome outcome;
  outcome.result = std::unexpected(accounts::StoreFailure(std::string(accounts::kStoreBusy), accounts::StoreNoticeKind::Busy));
  return outcome;
}

void StoreQueue::push(Change change) {
  Entry entry{std::move(change)};
  // From now until it lands, the change is owed by name should the end cut the process short.
  if (entry.change.id.action != StoreAction::Read) {
    entry.owed = platform::owed_lines::owe(refused_change_words(entry.change.id));
  }
  // Past the deadline a change is refused at once; behind the one still on the worker, once
  // that one has landed, so that the player hears of them in the order asked.
  if (given_up_ && entry.change.id.action != StoreAction::Read && !running_) {
    settle(std::move(entry), busy_refusal());
    if (is_idle_end() && !drained_told_) {
      drained_told_ = true;
      if (events_.drained) events_.drained();
    }
    return;
  }
  waiting_.push_back(std::move(entry));
  run_next();
}

void StoreQueue::settle(Entry entry, StoreOutcome outcome) {
  if (ending_ && entry.change.id.action != StoreAction::Read && outcome.refused_as(accounts::StoreNoticeKind::Busy)) {
    platform::owed_lines::tell(entry.owed);
  } else {
    platform::owed_lines::drop(entry.owed);
  }
  entry.change.land(std::move(outcome));
}

bool StoreQueue::any_pending(const std::function<bool(const Entry&)>& matches) const {
  return (running_ && matches(*running_)) || std::ranges::any_of(waiting_, matches);
}

bool StoreQueue::pending_of(std::string_view kind, std::string_view account) const {
  const auto matches = [&](const Entry& entry) {
    return store_change_kind(entry.change.id.action) == kind && (account.empty() || entry.change.id.account == account);
  };
  return any_pending(matches);
}

bool StoreQueue::save_pending_from(std::uint64_t opening) const {
  const auto matches = [&](const Entry& entry) {
    return entry.change.id.action == StoreAction::Save && entry.change.id.opening == opening;
  };
  return any_pending(matches);
}

bool StoreQueue::pending_for_account_but(std::string_view account, std::uint64_t opening) const {
  const auto matches = [&](const Entry& entry) {
    const StoreChangeId& id = entry.change.id;
    return id.account == account && !(id.action == StoreAction::Save && id.opening == opening);
  };
  return any_pending(matches);
}

void StoreQueue::foresee(std::optional<accounts::StoredAccount>& account) const {
  const auto apply = [&](const Entry& entry) {
    if (entry.change.foresee) entry.change.foresee(account);
  };
  if (running_) apply(*running_);
  std::ranges::for_each(waiting_, apply);
}

void StoreQueue::end() {
  ending_ = true;
  if (is_idle_end() && !drained_told_) {
    drained_told_ = true;
    if (events_.drained) events_.drained();
  }
}

void StoreQueue::give_up() {
  if (given_up_) return;
  given_up_ = true;
  give_up_flag_->store(true);
  // The change on the worker was asked before those queued: they are told after it lands.
  if (!running_) refuse_waiting();
  if (is_idle_end() && !drained_told_) {
    drained_told_ = true;
    if (events_.drained) events_.drained();
  }
}

void StoreQueue::refuse_waiting() {
  std::deque<Entry> refused;
  std::deque<Entry> kept;
  for (Entry& entry : waiting_) {
    (entry.change.id.action == StoreAction::Read ? kept : refused).push_back(std::move(entry));
  }
  waiting_ = std::move(kept);
  // Each is told by its own landing, in the order asked; none of them is queued any more.
  for (Entry& entry : refused) settle(std::move(entry), busy_refusal());
}

void StoreQueue::run_next() {
  if (running_ || waiting_.empty()) {
    if (is_idle_end() && !drained_told_) {
      drained_told_ = true;
      if (events_.drained) events_.drained();
    }
    return;
  }
  running_ = std::move(waiting_.front());
  waiting_.pop_front();
  // A read of a store found busy only tries; a change tries briefly, then, once told as
  // waiting, with the store's own wait.
  const std::chrono::milliseconds wait = running_->change.id.action == StoreAction::Read ? std::chrono::milliseconds(0)
                                         : running_->waited                              ? accounts::kStoreLockWait
                                                                                         : kStoreChangeFirstWait;
  worker_->spawn([self = std::weak_ptr<StoreQueue*>(self_), work = running_->change.work, wait,
                  give_up = give_up_flag_, owed = running_->owed]() mutable -> BackgroundExecutor::Then {
    StoreOutcome outcome;
    if (std::expected<std::filesystem::path, std::string> folder = accounts_store_dir(); !folder) {
      outcome.result = std::unexpected(folder.error());
      outcome.no_folder = true;
    } else {
      {
        // Once the change holds the store it may be on disk by the time a cut ends the
        // process: it is no longer owed as refused.
        accounts::StoreLockWait scoped(wait, give_up.get(), [owed] { platform::owed_lines::drop(owed); });
        outcome = work(*folder);
      }
      // A change's load may have met damage: its report is handed out now, and the store the
      // repair left read again. Both only try the lock briefly: a store taken since keeps the
      // report for a later load, and a change never waits the store's time twice.
      if (!outcome.refused_as(accounts::StoreNoticeKind::Busy) && !outcome.report) {
        accounts::StoreLockWait brief(kStoreChangeFirstWait, give_up.get());
        outcome.report = accounts::take_accounts_report(*folder);
        if (outcome.report) {
          auto repaired = accounts::load_accounts_store(*folder, accounts::AccountsReport::Keep);
          if (repaired) outcome.repaired = std::move(*repaired);
        }
      }
    }
    return [self, outcome = std::move(outcome)]() mutable {
      std::shared_ptr<StoreQueue*> alive = self.lock();
      if (!alive || *alive == nullptr || !(*alive)->running_) return;
      StoreQueue& queue = **alive;
      Entry entry = std::move(*queue.running_);
      queue.running_.reset();
      queue.landed(std::move(entry), std::move(outcome));
    };
  });
}

void StoreQueue::landed(Entry entry, StoreOutcome outcome) {
  const bool busy = outcome.refused_as(accounts::StoreNoticeKind::Busy);
  const bool change = entry.change.id.action != StoreAction::Read;
  if (busy && change && !entry.waited && !given_up_) {
    // Held by another process: the change waits its turn again, first in line, with the
    // store's own wait.
    entry.waited = true;
    if (events_.waits) events_.waits(entry.change.id);
    waiting_.push_front(std::move(entry));
    run_next();
    return;
  }
  settle(std::move(entry), std::move(outcome));
  // The store's wait has been waited once (or given up): the changes behind go with this one.
  if ((busy && change) || given_up_) refuse_waiting();
  run_next();
}

}  // namespace mirval::app
