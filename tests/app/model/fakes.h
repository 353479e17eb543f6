#pragma once

// Fakes of the launcher's outside services for headless tests: a clock that a test moves
// and that fires the timers that come due, a background executor that runs its work when a
// test says so, a window that records redraws, quits, locale and focus, a feed service and
// a self-update client that record their calls, and a native menu that can refuse an append.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/feed.h"
#include "app/model/headless.h"
#include "app/model/jobs.h"
#include "app/model/prompts.h"
#include "app/model/self_update_client.h"
#include "app/model/services.h"

namespace mirval::app::test {

class FakeTime final : public Clock, public Timers {
 public:
  explicit FakeTime(std::uint64_t unix_ms) : unix_ms_(unix_ms) {}

  std::uint64_t unix_ms() override { return unix_ms_; }
  std::chrono::steady_clock::time_point steady() override { return std::chrono::steady_clock::time_point(elapsed_); }

  Id start(std::chrono::milliseconds delay, Task task) override {
    Id id = ++last_id_;
    due_.emplace(std::make_pair(elapsed_ + delay, id), std::move(task));
    return id;
  }
  void cancel(Id id) override {
    std::erase_if(due_, [id](const auto& entry) { return entry.first.second == id; });
  }

  // Moves both clocks on, firing every timer that comes due on the way, in order.
  void advance(std::chrono::milliseconds by) {
    auto end = elapsed_ + by;
    while (!due_.empty() && due_.begin()->first.first <= end) {
      auto node = due_.extract(due_.begin());
      unix_ms_ += static_cast<std::uint64_t>((node.key().first - elapsed_).count());
      elapsed_ = node.key().first;
      node.mapped()();
    }
    unix_ms_ += static_cast<std::uint64_t>((end - elapsed_).count());
    elapsed_ = end;
  }
  void set_unix_ms(std::uint64_t ms) { unix_ms_ = ms; }
  std::size_t pending_timers() const { return due_.size(); }

 private:
  std::uint64_t unix_ms_;
  std::chrono::milliseconds elapsed_{0};
  Id last_id_ = 0;
  std::map<std::pair<std::chrono::milliseconds, Id>, Task> due_;
};

class FakeExecutor final : public BackgroundExecutor {
 public:
  void spawn(Work work) override { queued_.push_back(std::move(work)); }
  // Runs the queued work and then what it hands back, as the user-interface thread would.
  void run_all() {
    while (!queued_.empty()) {
      Work work = std::move(queued_.front());
      queued_.pop_front();
      if (Then then = work()) then();
    }
  }
  // Runs the oldest queued work and what it hands back; what that queues waits.
  void run_one() {
    if (queued_.empty()) return;
    Work work = std::move(queued_.front());
    queued_.pop_front();
    if (Then then = work()) then();
  }
  std::size_t queued() const { return queued_.size(); }

 private:
  std::deque<Work> queued_;
};

class WindowRecorder final : public WindowServices {
 public:
  void set_locale(std::string_view locale) override { locales.emplace_back(locale); }
  void focus(const TextInput* input) override { focused = input; }
  bool text_input_focused() const override { return focused != nullptr; }
  void redraw() override {
    ++redraws;
    if (on_redraw) on_redraw();
  }
  void quit() override { ++quits; }
  void bring_to_front() override { ++brought_to_front; }

  std::vector<std::string> locales;
  const TextInput* focused = nullptr;
  int redraws = 0;
  // Runs at every redraw: a test records there what the window would show.
  std::function<void()> on_redraw;
  int quits = 0;
  int brought_to_front = 0;
};

class FakeFeed final : public GameFeedStarter {
 public:
  struct Service {
    unsigned feed_server = 0;
    Language language = Language::Russian;
    std::function<void()> wake;
    std::deque<feed::FeedEvent> events;
    std::vector<feed::FeedCommand> commands;  // taken, oldest first
    std::size_t command_room = feed::kFeedCommandCapacity;
    bool ended = false;

    // Queues an event and wakes the launcher's drain.
    void send(feed::FeedEvent event) {
      events.push_back(std::move(event));
      wake();
    }
  };
  struct Channel final : feed::FeedChannel {
    Channel(FakeFeed& starter, std::shared_ptr<Service> service) : starter(starter), service(std::move(service)) {}
    ~Channel() override {
      service->ended = true;
      ++starter.ended;
    }
    bool try_send_command(feed::FeedCommand command) override {
      if (service->commands.size() >= service->command_room) return false;
      service->commands.push_back(std::move(command));
      return true;
    }
    std::optional<feed::FeedEvent> try_receive_event() override {
      if (service->events.empty()) return std::nullopt;
      feed::FeedEvent event = std::move(service->events.front());
      service->events.pop_front();
      return event;
    }
    FakeFeed& starter;
    std::shared_ptr<Service> service;
  };

  std::unique_ptr<feed::FeedChannel> start_game_feed_service(unsigned feed_server, Language language,
                                                             std::function<void()> wake) override {
    subscriptions.emplace_back(feed_server, language);
    services.push_back(std::make_shared<Service>(Service{feed_server, language, std::move(wake), {}, {}}));
    return std::make_unique<Channel>(*this, services.back());
  }
  Service& current() { return *services.back(); }

  std::vector<std::pair<unsigned, Language>> subscriptions;
  std::vector<std::shared_ptr<Service>> services;
  int ended = 0;
};

class FakeSelfUpdate final : public SelfUpdateClient {
 public:
  SelfUpdateReceiver spawn_self_update_worker(SharedFlag cancel) override {
    cancel_flags.push_back(cancel);
    auto [sender, receiver] = make_channel<SelfUpdateEvent>(8);
    senders.push_back(std::move(sender));
    return std::move(receiver);
  }
  std::optional<std::string> read_self_update_result() override { return previous_result; }

  std::optional<std::string> previous_result;
  std::vector<SharedFlag> cancel_flags;
  std::vector<ChannelSender<SelfUpdateEvent>> senders;
};

// A prepared updater that tells when it is released (its pipe closed).
class FakeUpdater final : public PreparedUpdater {
 public:
  explicit FakeUpdater(std::shared_ptr<int> released) : released_(std::move(released)) {}
  ~FakeUpdater() override { ++*released_; }
  std::expected<bool, std::string> has_ended() override { return false; }
  void end() override {}

 private:
  std::shared_ptr<int> released_;
};

// A check job the test scripts: each start is recorded with its options, and the test
// sends the job's events through the sender kept for it (a real channel of 64).
class FakeCheckJobs final : public CheckJobStarter {
 public:
  CheckJobHandle start(CheckJobOptions options) override {
    auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
    started.push_back(std::move(options));
    senders.push_back(std::move(sender));
    return CheckJobHandle(std::move(receiver));
  }
  CheckEventSender& last() { return senders.back(); }

  std::vector<CheckJobOptions> started;
  std::vector<CheckEventSender> senders;
};

// A game start that records its language step and refuses or starts a short-lived
// stand-in process.
class FakeGame final : public GameStarter {
 public:
  std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir,
                                                       launch::Language language) override {
    languages.emplace_back(client_dir, language);
    if (language_error) return std::unexpected(*language_error);
    return {};
  }
  std::expected<launch::GameProcess, std::string> start_game(launch::GameLaunchRequest request,
                                                             launch::Language) override {
    requests.push_back(request);
    if (start_error) return std::unexpected(*start_error);
    auto process = platform::spawn_process({.program = "/bin/true", .args = {}, .working_dir = "/"});
    if (!process) return std::unexpected(std::string("spawn"));
    return launch::GameProcess{launch::GameProcess::Kind::Spawned, std::move(*process), 0};
  }

  std::vector<std::pair<std::filesystem::path, launch::Language>> languages;
  std::vector<launch::GameLaunchRequest> requests;
  std::optional<std::string> language_error;
  std::optional<std::string> start_error;
};

// Prompts whose replies the test keeps and answers (or drops).
class FakePrompts final : public Prompts {
 public:
  void pick_folder(std::string prompt, Reply<FolderChoice> reply) override {
    picker_prompts.push_back(std::move(prompt));
    pickers.push_back(std::make_unique<Reply<FolderChoice>>(std::move(reply)));
  }
  void ask(Question question, Reply<std::optional<std::size_t>> reply) override {
    questions.push_back(std::move(question));
    answers.push_back(std::make_unique<Reply<std::optional<std::size_t>>>(std::move(reply)));
  }

  std::vector<std::string> picker_prompts;
  std::vector<std::unique_ptr<Reply<FolderChoice>>> pickers;
  std::vector<Question> questions;
  std::vector<std::unique_ptr<Reply<std::optional<std::size_t>>>> answers;
};

// An in-memory native menu whose appends fail from a given one on.
class FakeNativeMenu final : public InMemoryMenu {
 public:
  std::expected<void, std::string> append(const std::string& item_id) override {
    if (fail_appends_after && appends_ >= *fail_appends_after) return std::unexpected(std::string(append_error));
    ++appends_;
    return InMemoryMenu::append(item_id);
  }
  // Appends succeed `count` more times, then fail.
  void fail_after(int count) {
    appends_ = 0;
    fail_appends_after = count;
  }

  std::optional<int> fail_appends_after;
  std::string append_error = "Недопустимый дескриптор меню";

 private:
  int appends_ = 0;
};

}  // namespace mirval::app::test
