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

}  // namespace mirval::app
