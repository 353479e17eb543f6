#pragma once

// "game-feed-read.json" in the data folder: the read marks of every feed server and
// language, read once at start-up and written by a writer thread of its own, so that the
// interface thread never waits for the disk.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/feed/feed_marks.h"

namespace mirval::feed {

inline constexpr std::string_view kReadStateFileName = "game-feed-read.json";

// The marks as the file holds them: compact JSON, keys in map order, "read" before
// "notified", each null or [UTC date-time text, id].
std::string write_read_state_text(const WatermarkMap& marks);
// Reads the file's text; none when it is not a readable map. A `Watermarks` object that
// names "read" or "notified" twice makes the text unreadable; a top-level key named twice
// keeps its later value. Keys other than "1:ru", "1:en", "3:ru", "3:en" are dropped.
std::optional<WatermarkMap> read_read_state_text(std::string_view text);

// The marks of the data folder's file; an absent, unreadable or malformed file gives an
// empty map, silently.
WatermarkMap load_feed_read_state(const std::filesystem::path& data_folder);
// Writes the whole map to "game-feed-read.tmp" and moves it over the file in one step, so
// a crash leaves the old or the new file. The error is the system's or the replace's text.
std::expected<void, std::string> save_feed_read_state(const WatermarkMap& marks,
                                                      const std::filesystem::path& data_folder);

// The writer thread. Maps handed to it are saved in order, none skipped while it runs
// (once it is shutting down only the newest queued map is written); a failed save
// writes "Game feed read history: " and the error to standard error, and the next map is
// written as usual. Destroying the writer closes its queue and waits (up to the bound) for
// the queued maps to reach the disk, so the last marks survive the exit and no writer
// thread runs on during it.
class ReadStateWriter {
 public:
  static constexpr std::chrono::milliseconds kDefaultShutdownBound{2000};

  explicit ReadStateWriter(std::filesystem::path data_folder,
                           std::chrono::milliseconds shutdown_bound = kDefaultShutdownBound);
  ~ReadStateWriter();
  ReadStateWriter(const ReadStateWriter&) = delete;
  ReadStateWriter& operator=(const ReadStateWriter&) = delete;

  // Queues a copy of the map; never waits for the disk. Ignored once the writer has ended.
  void send(WatermarkMap marks);
  // Closes the queue and waits, up to the bound, for the queued maps to be written; true
  // when the thread ended and was joined. Idempotent.
  bool shut_down();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<WatermarkMap> maps;
    bool closed = false;
    bool finished = false;
  };
  static void run(std::shared_ptr<Queue> queue, std::filesystem::path data_folder);

  std::shared_ptr<Queue> queue_;
  std::chrono::milliseconds shutdown_bound_;
  std::thread thread_;
};

}  // namespace mirval::feed
