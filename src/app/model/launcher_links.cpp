// Opening a web page in the player's browser; only a failure leaves a trace.

#include <fmt/format.h>

#include <chrono>

#include "app/model/launcher.h"
#include "app/model/messages.h"

namespace mirval::app {

// The status line takes its copy first, because the next line moves the text into the log.
void Launcher::log_task_error(std::string text) {
  status = text;
  append_log(3, std::move(text));
  services_.window->redraw();
}

void Launcher::open_external_link(std::string_view text) {
  std::expected<std::string, std::string> link = check_link(text);
  if (!link) {
    log_task_error(std::move(link.error()));
    return;
  }
  auto opened = services_.links->open(std::move(*link));
  if (!opened) {
    log_task_error(std::move(opened.error()));
    return;
  }
  // The polling callback shares ownership of the receiver, so the channel outlives this function
  // and the same receiver is asked on each tick.
  auto result = std::make_shared<ChannelReceiver<LinkResult>>(std::move(*opened));
  // Returning true keeps the poll going and false ends it. A channel that closes without an answer
  // counts as a failure, while a successful answer ends the poll silently.
  every(std::chrono::milliseconds(100), [result](Launcher& self) {
    LinkResult answer;
    switch (result->try_receive(answer)) {
      case ChannelReceiver<LinkResult>::Status::Empty:
        return true;
      case ChannelReceiver<LinkResult>::Status::Closed:
        self.log_task_error(std::string(msg::kLinkOpenFailed));
        return false;
      case ChannelReceiver<LinkResult>::Status::Value:
        if (!answer) self.log_task_error(std::move(answer.error()));
        return false;
    }
    return false;
  });
}

}  // namespace mirval::app
