#pragma once

// The game-updates feed as the launcher state sees it: the state it holds and the
// subscription it keeps for the selected server and language. The feed service behind it
// runs elsewhere; a subscription ends when it is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/inputs.h"
#include "core/feed/feed_list.h"
#include "core/feed/feed_marks.h"
#include "core/feed/feed_page.h"
#include "core/launch/language.h"

namespace mirval::app {

using launch::Language;

// The feeds of the service: one for Sorrel (server index 0), one shared by Kamber and
// Kamber Proxy (indices 1 and 2).
enum class FeedKey : std::uint8_t { Sorrel = 0, Kamber = 1 };

FeedKey feed_for_server(std::size_t server_index);

class FeedSubscription {
 public:
  virtual ~FeedSubscription() = default;
  // Asks for the page after `cursor`, or for the first page again without one; false when
  // the service takes no further command now (the request is then dropped).
  virtual bool request_page(std::optional<std::string> cursor) = 0;
};

class FeedService {
 public:
  virtual ~FeedService() = default;
  virtual std::unique_ptr<FeedSubscription> subscribe(FeedKey feed, Language language) = 0;
};

// The feed state held by the launcher: the list of the running subscription (entries, the
// held copy while newer ones wait, paging and failure flags), whether the live channel was
// lost after having been up, the data folder of the read state and the subscription.
struct FeedState : feed::FeedList {
  explicit FeedState(std::filesystem::path data_folder) : data_folder(std::move(data_folder)) {}

  std::filesystem::path data_folder;
  std::unique_ptr<FeedSubscription> subscription;
  FeedKey subscribed_feed = FeedKey::Sorrel;
  Language subscribed_language = Language::Russian;
  bool realtime_lost = false;
  // The list's scroll position, shared with the page's scroll area.
  std::shared_ptr<ScrollHandle> list_scroll = std::make_shared<ScrollHandle>();
  // The read marks of every feed and language.
  feed::WatermarkMap watermarks;
  // The new-entry toast: shown until the deadline; the count it announces.
  std::optional<std::chrono::steady_clock::time_point> toast_deadline;
  std::uint64_t toast_count = 0;

  // The feed server of the running subscription (3 for Sorrel, 1 for the Kamber servers).
  std::optional<unsigned> subscribed_server() const {
    if (!subscription) return std::nullopt;
    return subscribed_feed == FeedKey::Sorrel ? feed::kFeedServerThree : feed::kFeedServerOne;
  }

  // Forgets the entries of the feed shown so far.
  void clear_lists() {
    static_cast<feed::FeedList&>(*this) = feed::FeedList{};
    realtime_lost = false;
  }
};

}  // namespace mirval::app
