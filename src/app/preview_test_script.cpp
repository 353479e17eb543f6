#include "app/preview_test_script.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/model/launcher.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/text.h"
#include "core/accounts/accounts_storage.h"
#include "platform/fault_injection.h"

namespace mirval::app {

#ifdef MIRVAL_TEST_HOOKS
namespace {

std::vector<std::string> split_steps(const std::string& text) {
  std::vector<std::string> steps;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = text.find(',', from);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > from) steps.push_back(text.substr(from, end - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return steps;
}

[[noreturn]] void refuse(const std::string& step, const char* why) {
  std::fprintf(stderr, "preview step %s: %s\n", step.c_str(), why);
  std::fflush(stderr);
  std::_Exit(102);
}

// The shown widget of that name; a page may hold hidden ones of the same name beside it.
template <class Widget>
Widget* shown_child(QWidget& window, const std::string& name) {
  for (Widget* widget : window.findChildren<Widget*>(QString::fromStdString(name))) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// Applies one step as the player's action would. Gives why it cannot be applied yet (what it
// acts on is not shown), or nothing once it is applied.
const char* apply_step(const std::string& step, QWidget& window, Launcher& launcher) {
  const std::size_t colon = step.find(':');
  const std::string kind = step.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
  if (kind == "page") {
    static const std::vector<std::pair<std::string, LauncherPage>> pages = {
        {"home", LauncherPage::Home},
        {"game-updates", LauncherPage::GameUpdates},
        {"accounts", LauncherPage::Accounts},
        {"settings", LauncherPage::Settings}};
    for (const auto& [name, page] : pages) {
      if (name == value) {
        ui::rail_switch(launcher, page);
        return nullptr;
      }
    }
    refuse(step, "unknown page");
  }
  if (kind == "dialog" && value == "new-account") {
    auto* button = shown_child<QAbstractButton>(window, "new-account");
    if (button == nullptr) return "no new-account button is shown";
    button->click();
    return nullptr;
  }
  if (kind == "star") {
    QWidget* star = ui::accounts_view::find_named(&window, QStringLiteral("favorite"), value);
    auto* button = qobject_cast<QAbstractButton*>(star);
    if (button == nullptr || !button->isVisible()) return "no such star is shown";
    button->click();
    return nullptr;
  }
  if (kind == "await") return std::filesystem::exists(value) ? nullptr : "the file is not there yet";
  if (kind == "slow-store") {
    const int ms = std::atoi(value.c_str());
    if (ms <= 0) refuse(step, "not slow-store:MS");
    platform::fault::slow_down(platform::fault::Op::Lock, std::chrono::milliseconds(ms),
                               std::string(accounts::kLockFileName));
    return nullptr;
  }
  if (kind == "language" && (value == "en" || value == "ru")) {
    launcher.set_language(value == "en" ? launch::Language::English : launch::Language::Russian);
    return nullptr;
  }
  if (kind == "size") {
    int width = 0;
    int height = 0;
    if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2) refuse(step, "not WIDTHxHEIGHT");
    window.resize(width, height);
    return nullptr;
  }
  if (kind == "shows") {
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos) refuse(step, "not shows:NAME=TEXT");
    // Any shown text of that name: a list shows one per row (the accounts' logins).
    const QString name = QString::fromStdString(value.substr(0, equals));
    const std::string wanted = value.substr(equals + 1);
    const auto holds = [&wanted](const QString& text) { return text.toStdString().find(wanted) != std::string::npos; };
    // The text line has no meta-object of its own: the widgets are told apart by their type.
    bool named = false;
    for (QWidget* widget : window.findChildren<QWidget*>(name)) {
      if (!widget->isVisible()) continue;
      std::optional<QString> text;
      if (const auto* line = dynamic_cast<const ui::TextLine*>(widget)) text = line->text();
      if (const auto* label = dynamic_cast<const QLabel*>(widget)) text = label->text();
      if (!text) continue;
      if (holds(*text)) return nullptr;
      named = true;
    }
    return named ? "another text is shown" : "no such text line is shown";
  }
  if (kind == "gap") {
    // A layout broken on purpose, painted at once so that no render rebuilds it first.
    const std::size_t second = value.find(':');
    auto* element = shown_child<QWidget>(window, value.substr(0, second));
    auto* layout = element == nullptr ? nullptr : qobject_cast<QBoxLayout*>(element->layout());
    if (second == std::string::npos) refuse(step, "not gap:NAME:PX");
    if (layout == nullptr) return "no such box layout is shown";
    layout->setSpacing(std::atoi(value.c_str() + second + 1));
    layout->activate();
    window.repaint();
    return nullptr;
  }
  refuse(step, "unknown step");
}

// The size a step asks the window for, where it asks for one.
std::optional<QSize> size_asked(const std::string& step) {
  int width = 0;
  int height = 0;
  if (std::sscanf(step.c_str(), "size:%dx%d", &width, &height) != 2) return std::nullopt;
  return QSize(width, height);
}

// Runs the steps frame by frame, with no timer: the first step once the window has painted
// its first frame, each further one once a frame showing the step before it is painted. A
// step's line is written after that frame, so a reader of the file knows the checks ran on
// it; "done" follows the frame of the last step.
class PreviewScript : public QObject {
 public:
  PreviewScript(QWidget& window, std::weak_ptr<Launcher> launcher, std::vector<std::string> steps,
                std::string painted)
      : QObject(&window), window_(window), launcher_(std::move(launcher)), steps_(std::move(steps)),
        painted_(std::move(painted)) {
    window_.installEventFilter(this);
    // The first frame may have been painted before this watch began.
    window_.update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint && awaiting_frame_ && !frame_queued_) {
      // The frame's children are painted after the window itself: go on once it is whole.
      frame_queued_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            frame_queued_ = false;
            frame_painted();
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void frame_painted() {
    if (!awaiting_frame_) return;
    const std::shared_ptr<Launcher> launcher = launcher_.lock();
    if (launcher == nullptr) return stop();
    if (shown_ > 0 && !line_written_) {
      const std::string& step = steps_[shown_ - 1];
      // A resize is shown once the window has its new size; its geometry change paints again.
      if (const auto size = size_asked(step); size && window_.size() != *size) return;
      write_line(step);
      line_written_ = true;
    }
    if (shown_ == steps_.size()) {
      write_line("done");
      return stop();
    }
    if (const char* not_yet = apply_step(steps_[shown_], window_, *launcher)) {
      // What the program shows of its own state comes with the frames it paints as the state
      // comes (a delayed event, a render): the step asks for none and waits for those, for as
      // long as the reader of the file waits.
      if (steps_[shown_].starts_with("shows:")) return;
      // Nothing in the window tells of a file another process makes: it is looked for again.
      if (steps_[shown_].starts_with("await:")) {
        QTimer::singleShot(kAwaitPoll, this, [this] { window_.update(); });
        return;
      }
      // A render queued after that frame (a redraw of the page's own, the feed's answer) has
      // built new widgets that are shown from its next frame on: the step waits for it.
      if (++frames_waited_ > kFramesToWait) refuse(steps_[shown_], not_yet);
      window_.update();
      return;
    }
    ++shown_;
    line_written_ = false;
    frames_waited_ = 0;
    awaiting_frame_ = false;
    // The step's render is queued behind this call: the frame asked for after it shows it.
    QMetaObject::invokeMethod(
        this,
        [this] {
          awaiting_frame_ = true;
          window_.update();
        },
        Qt::QueuedConnection);
  }

  void write_line(const std::string& line) { std::ofstream(painted_, std::ios::app) << line << '\n' << std::flush; }

  void stop() {
    awaiting_frame_ = false;
    window_.removeEventFilter(this);
  }

  QWidget& window_;
  std::weak_ptr<Launcher> launcher_;
  std::vector<std::string> steps_;
  std::string painted_;
  // Frames a step waits for what it acts on before it is refused.
  static constexpr int kFramesToWait = 20;
  static constexpr std::chrono::milliseconds kAwaitPoll{20};

  // Steps applied so far; the frame awaited shows the last of them.
  std::size_t shown_ = 0;
  bool line_written_ = false;
  int frames_waited_ = 0;
  bool awaiting_frame_ = true;
  bool frame_queued_ = false;
};

}  // namespace
#endif

void start_preview_test_script([[maybe_unused]] QWidget& window, [[maybe_unused]] std::weak_ptr<Launcher> launcher) {
#ifdef MIRVAL_TEST_HOOKS
  const char* painted = std::getenv("MIRVAL_TEST_PREVIEW_PAINTED");
  if (painted == nullptr || *painted == '\0') return;
  const char* steps = std::getenv("MIRVAL_TEST_PREVIEW_STEPS");
  new PreviewScript(window, std::move(launcher), split_steps(steps == nullptr ? "" : steps), painted);
#endif
}

}  // namespace mirval::app
