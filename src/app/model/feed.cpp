#include "app/model/feed.h"

namespace mirval::app {

FeedKey feed_for_server(std::size_t server_index) { return server_index == 0 ? FeedKey::Sorrel : FeedKey::Kamber; }

}  // namespace mirval::app
