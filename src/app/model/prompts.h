#pragma once

// The main window's prompts as the launcher asks for them: the system folder picker and a
// warning-level question with two buttons. Each answers once through a reply; a reply that
// is dropped unanswered delivers its "dropped" value, so a prompt that goes away never
// leaves the launcher waiting.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirval::app {

template <class T>
class Reply {
 public:
  using Deliver = std::move_only_function<void(T)>;
  Reply(Deliver deliver, T dropped) : deliver_(std::move(deliver)), dropped_(std::move(dropped)) {}
  Reply(Reply&& other) noexcept
      : deliver_(std::exchange(other.deliver_, nullptr)), dropped_(std::move(other.dropped_)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply() {
    if (deliver_) std::exchange(deliver_, nullptr)(std::move(dropped_));
  }
  // Answers once; later answers are ignored.
  void answer(T value) {
    if (deliver_) std::exchange(deliver_, nullptr)(std::move(value));
  }

 private:
  Deliver deliver_;
  T dropped_;
};

// The folder picker's answer: chosen paths, a cancellation (no path), or a failure.
struct FolderChoice {
  enum class Kind { Chosen, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::vector<std::filesystem::path> paths;
};

// A question with a cancel button first and a confirming button second.
struct Question {
  std::string title;
  std::string detail;
  std::string cancel_button;
  std::string confirm_button;
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  // Asks for one folder (folders only, a single selection) with `prompt` as its title.
  virtual void pick_folder(std::string prompt, Reply<FolderChoice> reply) = 0;
  // Asks a warning-level question; the answer is the index of the chosen button, none
  // when the question was closed without one.
  virtual void ask(Question question, Reply<std::optional<std::size_t>> reply) = 0;
};

// Prompts that are never shown: every reply is dropped.
std::shared_ptr<Prompts> no_prompts();

}  // namespace mirval::app
