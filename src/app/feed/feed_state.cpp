/*
 * Fills the feed model with the stored read marks and queues changed ones for saving.
 */
#include "app/feed/feed_state.h"

namespace mirval::feed {

FeedState::FeedState(const std::filesystem::path& data_folder)
    : data_folder(data_folder),
      read_state_sender(std::make_unique<ReadStateWriter>(data_folder)),
      watermarks(load_feed_read_state(data_folder)) {}

void persist_feed_watermarks(FeedState& state, const WatermarkMap& snapshot) {
  // Without a writer, changed marks stay in memory only.
  if (state.watermarks == snapshot || !state.read_state_sender) return;
  state.read_state_sender->send(state.watermarks);
}

}  // namespace mirval::feed
