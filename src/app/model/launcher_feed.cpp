// The launcher's subscription to the game-updates feed.

#include "app/model/launcher.h"

namespace mirval::app {

void Launcher::subscribe_game_feed() {
  FeedKey wanted = feed_for_server(server);
  if (feed.subscription && feed.subscribed_feed == wanted && feed.subscribed_language == language) return;
  feed.subscription.reset();
  feed.clear_lists();
  feed.subscribed_feed = wanted;
  feed.subscribed_language = language;
  feed.subscription = services_.feed->subscribe(wanted, language);
}

void Launcher::request_feed_page(bool next) {
  if (!feed.subscription) return;
  if (!next) {
    feed.subscription->request_page(std::nullopt);
    return;
  }
  if (feed.loading_more || feed.frozen || !feed.next_cursor) return;
  if (!feed.subscription->request_page(feed.next_cursor)) return;
  feed.loading_more = true;
  feed.load_more_failed = false;
  services_.window->redraw();
}

void Launcher::mark_visible_feed_read() {
  feed.frozen = false;
  feed.frozen_entries.clear();
  feed.list_scroll->scroll_to_item(0);
  feed.toast_deadline.reset();
  if (std::optional<unsigned> server = feed.subscribed_server()) {
    feed::mark_feed_read(feed.watermarks, *server, feed.subscribed_language, feed.entries);
  }
  services_.window->redraw();
}

}  // namespace mirval::app
