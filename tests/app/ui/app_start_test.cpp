#include "app/app_start.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "app/ui/ui_test_app.h"

namespace mirval::app {
namespace {

QWidget* main_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "main-window") return w;
  }
  return nullptr;
}

TEST(RunApp, EachRequiredStepThatFailsIsNamed) {
  test::ensure_ui_app();
  struct Case {
    std::optional<std::string> AppFaults::*step;
    std::string error;
  };
  const Case cases[] = {
      {&AppFaults::tray_menu, "tray menu: broken"},
      {&AppFaults::load_icon, "load MIRVAL icon: broken"},
      {&AppFaults::create_tray, "create tray: broken"},
      {&AppFaults::open_window, "open window: broken"},
  };
  for (const Case& c : cases) {
    AppFaults faults;
    faults.*c.step = "broken";
    const auto ran = run_app(*qApp, StartupInputs{}, faults);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.error);
    EXPECT_EQ(main_window(), nullptr);
  }
}

TEST(RunApp, EndsWhenTheLastOpenWindowClosesAndAHiddenWindowStillCounts) {
  test::ensure_ui_app();
  std::vector<std::string> steps;
  QWidget other;
  QTimer::singleShot(0, [&] {
    QWidget* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1050, 700));
    window->hide();  // to the tray
    other.show();
    other.close();   // e.g. the tray popup closing
    QTimer::singleShot(0, [&, window] {
      steps.push_back("still running");
      window->close();
    });
  });
  // A guard against a run that never ends; the verdict does not depend on it.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { qApp->exit(99); });
  guard.start(60'000);
  const auto ran = run_app(*qApp, StartupInputs{});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(steps, std::vector<std::string>{"still running"});
}

}  // namespace
}  // namespace mirval::app
