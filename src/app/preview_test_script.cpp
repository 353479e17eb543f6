#include "app/preview_test_script.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/model/launcher.h"
#include "app/ui/views/frame/main_actions.h"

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

void apply_step(const std::string& step, QWidget& window, Launcher& launcher) {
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
      if (name == value) return ui::rail_switch(launcher, page);
    }
    refuse(step, "unknown page");
  }
  if (kind == "dialog" && value == "new-account") {
    auto* button = window.findChild<QAbstractButton*>(QStringLiteral("new-account"));
    if (button == nullptr || !button->isVisible()) refuse(step, "no new-account button is shown");
    return button->click();
  }
  if (kind == "language" && (value == "en" || value == "ru")) {
    return launcher.set_language(value == "en" ? launch::Language::English : launch::Language::Russian);
  }
  if (kind == "size") {
    int width = 0;
    int height = 0;
    if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2) refuse(step, "not WIDTHxHEIGHT");
    return window.resize(width, height);
  }
  refuse(step, "unknown step");
}

// Runs one step per timer tick once the window is exposed; each step's frame is painted
// before its line is written, so a reader of the file knows the checks ran on it.
class PreviewScript : public QObject {
 public:
  PreviewScript(QWidget& window, std::weak_ptr<Launcher> launcher, std::vector<std::string> steps,
                std::string painted)
      : QObject(&window), window_(window), launcher_(std::move(launcher)), steps_(std::move(steps)),
        painted_(std::move(painted)) {
    QObject::connect(&tick_, &QTimer::timeout, this, [this] { next(); });
    tick_.start(50);
  }

 private:
  void next() {
    if (window_.windowHandle() == nullptr || !window_.windowHandle()->isExposed()) return;
    const std::shared_ptr<Launcher> launcher = launcher_.lock();
    if (launcher == nullptr) return tick_.stop();
    const bool last = done_ >= steps_.size();
    if (!last) apply_step(steps_[done_], window_, *launcher);
    QCoreApplication::sendPostedEvents();
    window_.repaint();
    std::ofstream(painted_, std::ios::app) << (last ? std::string("done") : steps_[done_]) << '\n';
    if (last) return tick_.stop();
    ++done_;
  }

  QWidget& window_;
  std::weak_ptr<Launcher> launcher_;
  std::vector<std::string> steps_;
  std::string painted_;
  std::size_t done_ = 0;
  QTimer tick_;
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
