// The launcher's subscription to the game-updates feed: one service for the selected
// server and language, its events applied on the interface thread, the toast that
// announces new articles and the read marks.

#include <utility>

#include "app/model/launcher.h"

namespace mirval::app {
namespace {

// Applies every waiting event while the subscription it was started for still runs; a
// wake of a replaced subscription ends without touching anything.
void drain_game_feed(Launcher& launcher, std::uint64_t generation, unsigned feed_server) {
  while (launcher.feed.generation == generation && launcher.feed.service) {
    std::optional<feed::FeedEvent> event = launcher.feed.service->try_receive_event();
    if (!event) return;
    launcher.apply_feed_event(feed_server, std::move(*event));
  }
}

}  // namespace

void Launcher::subscribe_game_feed() {
  const unsigned feed_server = feed_server_of(server);
  if (feed.subscribed_server == feed_server && feed.subscribed_language == language) return;
  const std::uint64_t generation = feed.generation + 1;
  std::unique_ptr<feed::FeedChannel> service = services_.feed->start_game_feed_service(
      feed_server, language, [weak = weak_self_, generation, feed_server] {
        if (std::shared_ptr<Launcher> self = weak.lock()) drain_game_feed(*self, generation, feed_server);
      });
  feed.subscribed_language = language;
  feed.generation = generation;
  feed.service.reset();  // ends the previous service
  static_cast<feed::FeedList&>(feed) = feed::FeedList{};
  feed.realtime_lost = false;
  feed.realtime_seen = false;
  feed.subscribed_server = feed_server;
  feed.service = std::move(service);
  feed.toast_deadline.reset();
  feed.scroll = std::make_shared<feed::FeedScroll>();
}

bool Launcher::feed_in_view() const {
  return ui.page == LauncherPage::GameUpdates && !update_prompt_open && !pending_folder && !exit_after_stop;
}

std::uint64_t Launcher::feed_unread_count() const {
  if (!feed.subscribed_server) return 0;
  return feed::unread_count(feed.watermarks, *feed.subscribed_server, feed.subscribed_language, feed.entries);
}

void Launcher::apply_feed_event(unsigned feed_server, feed::FeedEvent event) {
  if (auto* page = std::get_if<feed::FirstPage>(&event)) {
    const feed::WatermarkMap snapshot = feed.watermarks;
    const Language page_language = feed.subscribed_language;
    const std::uint64_t new_count = feed::mark_feed_notified(feed.watermarks, feed_server, page_language, page->entries);
    const std::uint64_t unread = feed::unread_count(feed.watermarks, feed_server, page_language, page->entries);
    const bool in_view = feed_in_view();
    // While the player reads the page, the page is merged as into a held list, so that the
    // pages below what it covers stay listed (the place read stays); with nothing unread on
    // it, the hold ends at once below.
    const bool hold = in_view && feed.loaded;
    feed::merge_feed_page(feed, std::move(page->entries), std::move(page->next_cursor), hold, page->reset);
    if (unread == 0) {
      // Nothing on the page is unread: nothing waits, so nothing is held back.
      feed.frozen = false;
      feed.frozen_entries.clear();
    }
    if (in_view && !feed.frozen) feed::mark_feed_read(feed.watermarks, feed_server, page_language, feed.entries);
    feed::persist_feed_watermarks(feed, snapshot);
    if (new_count != 0 && !in_view) {
      const auto deadline = services_.clock->steady() + kFeedToastDuration;
      feed.toast_count = feed.toast_deadline ? feed.toast_count + new_count : new_count;
      feed.toast_deadline = deadline;
      after(kFeedToastDuration, [deadline](Launcher& self) {
        if (self.feed.toast_deadline != deadline) return;  // a newer batch or a closed toast
        self.feed.toast_deadline.reset();
        self.services_.window->redraw();
      });
    }
  } else if (auto* next = std::get_if<feed::NextPage>(&event)) {
    feed::append_feed_page(feed, std::move(next->entries), std::move(next->next_cursor));
  } else if (auto* failed = std::get_if<feed::Failed>(&event)) {
    if (failed->paging) {
      feed.loading_more = false;
      feed.load_more_failed = true;
    } else {
      feed.failure = failed->outcome;
    }
  } else if (auto* realtime = std::get_if<feed::RealtimeChanged>(&event)) {
    feed.realtime_seen = feed.realtime_seen || realtime->subscribed;
    feed.realtime_lost = feed.realtime_seen && !realtime->subscribed;
  } else if (auto* rendered = std::get_if<feed::BodyRendered>(&event)) {
    // A body done after its page: it takes its placeholder's place wherever the entry is
    // listed; a placeholder no longer listed (a newer page replaced it) leaves nothing to do.
    bool placed = false;
    for (std::vector<feed::Entry>* list : {&feed.entries, &feed.frozen_entries}) {
      for (feed::Entry& entry : *list) {
        if (entry.rendering != rendered->placeholder) continue;
        entry.rendering = rendered->rendering;
        placed = true;
      }
    }
    if (!placed) return;
  }
  services_.window->redraw();
}

void Launcher::request_feed_page(bool next) {
  if (!feed.service) return;
  feed::FeedCommand command;
  if (next) {
    // Also while the list is held (the page continues it) and after a page that brought
    // nothing new: a server paging by offset repeats ids after a push, and older articles
    // lie beyond them.
    if (feed.loading_more || !feed.next_cursor) return;
    command = feed.next_cursor;
  }
  // A full or closed channel drops the command; nothing else changes.
  if (!feed.service->try_send_command(std::move(command)) || !next) return;
  feed.loading_more = true;
  feed.load_more_failed = false;
  services_.window->redraw();
}

void Launcher::mark_visible_feed_read() {
  feed.toast_deadline.reset();
  feed.frozen = false;
  feed.frozen_entries.clear();
  if (feed.subscribed_server) {
    const feed::WatermarkMap snapshot = feed.watermarks;
    feed::mark_feed_read(feed.watermarks, *feed.subscribed_server, feed.subscribed_language, feed.entries);
    feed::persist_feed_watermarks(feed, snapshot);
  }
  feed.scroll->scroll_to_top();
  services_.window->redraw();
}

void Launcher::open_game_updates() {
  set_page(LauncherPage::GameUpdates);
  mark_visible_feed_read();
}

void Launcher::close_feed_toast() {
  feed.toast_deadline.reset();
  services_.window->redraw();
}

}  // namespace mirval::app
