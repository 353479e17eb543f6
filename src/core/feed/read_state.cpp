/*
 * Keeps the read marks in a JSON file and saves them from a thread of its own. send puts a whole
 * map into a queue shared with run, which takes maps out and passes each to save_feed_read_state.
 * One mutex guards the queue and its two flags: closed is set by shut_down to ask for the end,
 * finished by run to report it. run is static and works on its own shared pointer and path, so it
 * never touches the writer object and can outlive it.
 */
#include "core/feed/read_state.h"

#include <pthread.h>

#include <cstdio>

#include "core/common/strict_json.h"
#include "core/install/replace_file.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/kill_point.h"

namespace mirval::feed {
namespace {

namespace fs = std::filesystem;

// These are the keys watermark_key forms from the two feed servers and two language codes. A
// server or language added there must be added here as well, or its marks are written but dropped
// at the next load.
bool known_key(std::string_view key) { return key == "1:ru" || key == "1:en" || key == "3:ru" || key == "3:en"; }

Json mark_json(const std::optional<FeedMark>& mark) {
  if (!mark) return Json(nullptr);
  return Json::array({write_rfc3339(mark->published_at), mark->id});
}

// The outer optional tells whether the value could be read, the inner one whether there is a mark:
// null gives a present but empty mark, while an array of three items gives none at all.
std::optional<std::optional<FeedMark>> read_mark(const Json& value) {
  if (value.is_null()) return std::optional<FeedMark>{};
  if (!value.is_array() || value.size() != 2 || !value[0].is_string()) return std::nullopt;
  const Json& id = value[1];
  // A non-negative integer is accepted whether the parser holds it as signed or unsigned, which
  // keeps ids above 2^63 readable; -1 and 7.5 are refused.
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) return std::nullopt;
  const auto instant = read_rfc3339(value[0].get<std::string>());
  if (!instant) return std::nullopt;
  return std::optional<FeedMark>{FeedMark{*instant, id.get<std::uint64_t>()}};
}

// Takes two forms: an array of exactly two marks, read first, or the object that
// write_read_state_text makes. In the object a missing key leaves its mark absent and other keys
// are ignored.
std::optional<Watermarks> read_watermarks(const Json& value) {
  Watermarks marks;
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    auto read = read_mark(value[0]);
    auto notified = read_mark(value[1]);
    if (!read || !notified) return std::nullopt;
    return Watermarks{*read, *notified};
  }
  if (!value.is_object()) return std::nullopt;
  for (auto [key, field] : {std::pair{"read", &marks.read}, std::pair{"notified", &marks.notified}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto mark = read_mark(*it);
    if (!mark) return std::nullopt;
    *field = *mark;
  }
  return marks;
}

fs::path read_state_path(const fs::path& data_folder) { return data_folder / kReadStateFileName; }

}  // namespace

std::string write_read_state_text(const WatermarkMap& marks) {
  Json document = Json::object();
  for (const auto& [key, value] : marks) {
    Json entry = Json::object();
    entry["read"] = mark_json(value.read);
    entry["notified"] = mark_json(value.notified);
    document[key] = std::move(entry);
  }
  std::string text;
  text.reserve(128);
  text = to_compact_json(document);
  return text;
}

std::optional<WatermarkMap> read_read_state_text(std::string_view text) {
  auto document = parse_strict_json(text, [](std::span<const std::string> path, std::string_view key) {
    return !(path.size() == 1 && (key == "read" || key == "notified"));
  });
  if (!document || !document->is_object()) return std::nullopt;
  WatermarkMap marks;
  for (const auto& [key, value] : document->items()) {
    // The value is checked before the key, so a malformed value makes the whole text unreadable
    // even under a key that would be dropped.
    auto watermarks = read_watermarks(value);
    if (!watermarks) return std::nullopt;
    if (known_key(key)) marks[key] = std::move(*watermarks);
  }
  return marks;
}

WatermarkMap load_feed_read_state(const fs::path& data_folder) {
  auto text = platform::read_file_limited(read_state_path(data_folder), UINT64_MAX, "");
  // With an empty map, mark_feed_notified treats the next list of each key as already read and
  // announced, so losing the file does not turn old articles into unread ones.
  if (!text) return {};
  return read_read_state_text(*text).value_or(WatermarkMap{});
}

std::expected<void, std::string> save_feed_read_state(const WatermarkMap& marks, const fs::path& data_folder) {
  const std::string text = write_read_state_text(marks);
  const fs::path target = read_state_path(data_folder);
  fs::path temporary = target;
  // The temporary file lies beside the target and has the same name at every save, so two saves to
  // one folder must not overlap.
  temporary.replace_extension("tmp");
  auto failure = [](platform::IoError error) { return std::unexpected(platform::io_error_text(std::move(error))); };
  {
    auto file = platform::File::open(temporary, {.read = false, .write = true, .create = true, .truncate = true});
    if (!file) return failure(std::move(file.error()));
    platform::fault::kill_point("feed-read-state-temporary-open");
    if (auto written = file->write_all(text); !written) return failure(std::move(written.error()));
    platform::fault::kill_point("feed-read-state-temporary-written");
    // Closing can still report a failed write, so it is checked before the new file takes the old
    // one's place.
    if (auto closed = file->close(); !closed) return failure(std::move(closed.error()));
  }
  auto replaced = install::replace_file(temporary, target, true);
  platform::fault::kill_point("feed-read-state-replaced");
  return replaced;
}

ReadStateWriter::ReadStateWriter(fs::path data_folder, std::chrono::milliseconds shutdown_bound)
    : queue_(std::make_shared<Queue>()), shutdown_bound_(shutdown_bound) {
  thread_ = std::thread(&ReadStateWriter::run, queue_, std::move(data_folder));
  // Named from here rather than from the thread, so the name is there once the writer exists.
  ::pthread_setname_np(thread_.native_handle(), "feed-read-marks");
}

ReadStateWriter::~ReadStateWriter() { shut_down(); }

void ReadStateWriter::send(WatermarkMap marks) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed || queue_->finished) return;
    queue_->maps.push_back(std::move(marks));
  }
  // The one condition variable serves both sides: run waits on it for maps or closing, shut_down
  // for finished.
  queue_->changed.notify_all();
}

bool ReadStateWriter::shut_down() {
  if (!thread_.joinable()) return true;
  bool finished = false;
  {
    std::unique_lock lock(queue_->mutex);
    queue_->closed = true;
    queue_->changed.notify_all();
    // The wait gives up the mutex, which run needs to take the last map and to set finished. On a
    // timeout it returns the flag as it then stands.
    finished = queue_->changed.wait_for(lock, shutdown_bound_, [&] { return queue_->finished; });
  }
  if (finished) {
    thread_.join();
    return true;
  }
  // The disk holds the writer up beyond the bound; the thread owns its queue and path, so
  // it may finish on its own rather than stall the exit.
  thread_.detach();
  return false;
}

void ReadStateWriter::run(std::shared_ptr<Queue> queue, fs::path data_folder) {
  for (;;) {
    WatermarkMap marks;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return !queue->maps.empty() || queue->closed; });
      // The wait lets an empty queue through only once it is closed. run comes back here after
      // each save, so finished means that no save is still under way, though one may have failed.
      // With A, B and C queued at closing, it saves C, then finds the queue empty and ends.
      if (queue->maps.empty()) {
        queue->finished = true;
        queue->changed.notify_all();
        return;
      }
      // Every map is whole, so once the queue is closed only the newest matters: writing
      // it alone leaves the same file and keeps the exit short.
      if (queue->closed) {
        marks = std::move(queue->maps.back());
        queue->maps.clear();
      } else {
        marks = std::move(queue->maps.front());
        queue->maps.pop_front();
      }
    }
    // The lock is already released here, so a slow disk does not hold up send.
    if (auto saved = save_feed_read_state(marks, data_folder); !saved) {
      std::fputs(("Game feed read history: " + saved.error() + "\n").c_str(), stderr);
    }
  }
}

}  // namespace mirval::feed
