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
#include <vector>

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
};

class FeedService {
 public:
  virtual ~FeedService() = default;
  virtual std::unique_ptr<FeedSubscription> subscribe(FeedKey feed, Language language) = 0;
};

// The feed state held by the launcher. Until the feed lands it keeps only what the
// launcher itself decides: the data folder of the read state and the running subscription.
struct FeedState {
  explicit FeedState(std::filesystem::path data_folder) : data_folder(std::move(data_folder)) {}

  std::filesystem::path data_folder;
  std::unique_ptr<FeedSubscription> subscription;
  FeedKey subscribed_feed = FeedKey::Sorrel;
  Language subscribed_language = Language::Russian;
  // The articles of the subscription and the read marks of every feed and language.
  std::vector<feed::Entry> entries;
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
  void clear_lists() {}
};

}  // namespace mirval::app
