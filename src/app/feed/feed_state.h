#pragma once

// The launcher's model of the game-updates feed, kept in the `Launcher` and used on the
// interface thread only: the list of the current subscription with its flags, the toast,
// the read marks of every feed server and language, and the running service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/feed/feed_service.h"
#include "core/feed/feed_list.h"
#include "core/feed/feed_marks.h"
#include "core/feed/read_state.h"

namespace mirval::feed {

// The feed list's scroll position as the model sees it: operations ask for the top, the
// view that binds the handle follows.
class FeedScroll {
 public:
  void scroll_to_top() { ++top_requests_; }
  std::uint64_t top_requests() const { return top_requests_; }

 private:
  std::uint64_t top_requests_ = 0;
};

struct FeedState : FeedList {
  // Reads the marks of the data folder and starts their writer.
  explicit FeedState(const std::filesystem::path& data_folder);

  std::filesystem::path data_folder;  // where the marks are kept
  std::unique_ptr<ReadStateWriter> read_state_sender;
  std::unique_ptr<FeedChannel> service;  // of the running subscription
  bool realtime_lost = false;            // the push channel was subscribed once and is not now
  bool realtime_seen = false;            // it has been subscribed since the subscription began
  std::optional<unsigned> subscribed_server;
  std::uint64_t toast_count = 0;  // meaningful only while toast_deadline is set
  std::optional<std::chrono::steady_clock::time_point> toast_deadline;
  std::shared_ptr<FeedScroll> scroll = std::make_shared<FeedScroll>();
  WatermarkMap watermarks;
  std::uint64_t generation = 0;
  Language subscribed_language = Language::Russian;
};

// Hands a copy of the marks to the writer when they differ from `snapshot`, the marks as
// they were at the start of the interface step that may have changed them.
void persist_feed_watermarks(FeedState& state, const WatermarkMap& snapshot);

}  // namespace mirval::feed
