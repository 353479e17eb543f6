/*
 * Supplies do-nothing or in-memory services, which `Launcher::create` puts in where its caller
 * left one empty. The service classes stay in unnamed namespaces and are reached through the
 * factory functions, as shared pointers to their interfaces. `InMemoryMenu` is public instead, so
 * that its holder can inspect the items. It keeps two lists joined by id: `created_` for items not
 * yet removed, `shown_` for copies of those appended.
 */
#include "app/model/headless.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "app/model/messages.h"

namespace mirval::app {
namespace {

std::string next_item_id() {
  // One counter serves every menu in the process, so ids differ between menus too; the first is
  // "tray-item-1".
  static std::atomic<std::uint64_t> counter = 0;
  return fmt::format("tray-item-{}", ++counter);
}

class HeadlessWindow final : public WindowServices {
 public:
  void set_locale(std::string_view) override {}
  void focus(const TextInput*) override {}
  bool text_input_focused() const override { return false; }
  void redraw() override {}
  void quit() override {}
};

class IdleTimers final : public Timers {
 public:
  // The task is dropped unrun, yet each call gives a new id: 1, then 2.
  Id start(std::chrono::milliseconds, Task) override { return ++last_; }
  void cancel(Id) override {}

 private:
  Id last_ = 0;
};

class InlineExecutor final : public BackgroundExecutor {
 public:
  void spawn(Work work) override {
    // Work and follow-up both run before `spawn` returns, so the caller meets their effects at
    // once; an empty follow-up is skipped.
    if (Then then = work()) then();
  }
};

class NoFeed final : public GameFeedStarter {
 public:
  std::unique_ptr<feed::FeedChannel> start_game_feed_service(unsigned, Language, std::function<void()>) override {
    return nullptr;
  }
};

class NoSelfUpdate final : public SelfUpdateClient {
 public:
  SelfUpdateReceiver spawn_self_update_worker(SharedFlag) override {
    auto [sender, receiver] = make_channel<SelfUpdateEvent>(1);
    (void)sender.send(SelfUpdateEvent{SelfUpdateEvent::Failed{std::string(msg::kSelfUpdateUnavailable)}});
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
  }
  std::optional<std::string> read_self_update_result() override { return std::nullopt; }
};

}  // namespace

std::string InMemoryMenu::create_item(std::string_view text) {
  created_.push_back(Item{next_item_id(), std::string(text)});
  return created_.back().id;
}

void InMemoryMenu::set_text(const std::string& item_id, std::string_view text) {
  // `shown_` holds copies, so changing `created_` alone would leave the old text in the menu. An
  // unknown id changes nothing.
  for (std::vector<Item>* items : {&created_, &shown_}) {
    for (Item& item : *items) {
      if (item.id == item_id) item.text = text;
    }
  }
}

std::expected<void, std::string> InMemoryMenu::append(const std::string& item_id) {
  auto item = std::ranges::find(created_, item_id, &Item::id);
  if (item == created_.end()) return std::unexpected("unknown menu item");
  // Appending the same id twice shows the item twice.
  shown_.push_back(*item);
  return {};
}

// Drops every shown copy along with the created item; an unknown id succeeds too.
std::expected<void, std::string> InMemoryMenu::remove(const std::string& item_id) {
  std::erase_if(shown_, [&](const Item& item) { return item.id == item_id; });
  std::erase_if(created_, [&](const Item& item) { return item.id == item_id; });
  return {};
}

std::vector<std::string> InMemoryMenu::texts() const {
  std::vector<std::string> texts;
  for (const Item& item : shown_) texts.push_back(item.text);
  return texts;
}

std::shared_ptr<WindowServices> headless_window() { return std::make_shared<HeadlessWindow>(); }
std::shared_ptr<Timers> idle_timers() { return std::make_shared<IdleTimers>(); }
std::shared_ptr<BackgroundExecutor> inline_executor() { return std::make_shared<InlineExecutor>(); }
std::shared_ptr<GameFeedStarter> no_feed() { return std::make_shared<NoFeed>(); }
std::shared_ptr<SelfUpdateClient> no_self_update() { return std::make_shared<NoSelfUpdate>(); }

namespace {

class NoPrompts final : public Prompts {
 public:
  // The reply is never called, so whatever the caller put in it does not run.
  void pick_folder(std::string, Reply<FolderChoice>) override {}
  void ask(Question, Reply<std::optional<std::size_t>>) override {}
};

}  // namespace

std::shared_ptr<Prompts> no_prompts() { return std::make_shared<NoPrompts>(); }

}  // namespace mirval::app

namespace mirval::app {
namespace {

class MemoryClipboard final : public Clipboard {
 public:
  bool write_text(std::string_view text) override {
    text_ = std::string(text);
    return true;
  }
  std::optional<std::string> read_text() override { return text_; }

 private:
  // Empty until the first write; after writing "" a read gives an empty string, not none.
  std::optional<std::string> text_;
};

}  // namespace

std::shared_ptr<Clipboard> memory_clipboard() { return std::make_shared<MemoryClipboard>(); }

}  // namespace mirval::app
