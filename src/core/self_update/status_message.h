#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace mirval {

// The updater's status record: the status lines that `keelhaul` writes to the launcher,
// and the result file the launcher reads at its next start.
struct Message {
  struct Prepared {
    std::string version;
  };
  struct UpToDate {};
  struct Completed {
    std::string version;
  };
  struct Error {
    std::string message;
  };
  struct Progress {
    std::uint8_t percent = 0;
  };
  std::variant<Prepared, UpToDate, Completed, Error, Progress> value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
};

// The longest JSON text of one status line; with its "\n" a line is at most 4096 bytes.
inline constexpr std::size_t kMaxStatusJsonBytes = 4095;
// The longest status line a reader accepts, "\n" included.
inline constexpr std::size_t kMaxStatusLineBytes = 4096;

// Appends the compact JSON form ("status" first, then the variant's one field) to `out`.
// Fails only when a text is not valid UTF-8, with the JSON writer's error.
std::expected<void, std::string> write_message_json(const Message& message, std::string& out);

// The one-line text form printed when no launcher reads status lines, without the line
// feed: `UpToDate`, `Completed { version: "…" }`, `Error { message: "…" }` (and the same
// shape for the other two).
std::string message_text_form(const Message& message);

// Reads one record strictly: an object, keys in any order, "status" one of the five,
// exactly the variant's field with its type ("percent" 0 to 255), no other key, no key
// twice. Trailing white space (such as the line's "\n") is allowed.
std::expected<Message, std::string> parse_message(std::string_view text);

}  // namespace mirval
