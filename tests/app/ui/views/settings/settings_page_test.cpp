// The settings page's General tab over the real launcher model: its texts in both
// languages, what a running job disables, the folder box, the update block, the removal
// button, the switches written to "settings.json" and the width of the two cards.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "app/model/settings_access.h"
#include "app/ui/views/settings/settings_page.h"
#include "app/ui/views/settings/settings_parts.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/resize_nesting.h"
#include "page_host.h"
#include "support/event_limit.h"

namespace mirval::ui::test {
namespace {

using app::JobPhase;
using launch::Language;

class SettingsPageTest : public PageTest<SettingsPage> {
 public:
  QString text(const QString& name) const {
    if (auto* label = find<QLabel>(name)) return label->text();
    return label_of(find(name));
  }
  bool enabled(const QString& name) const {
    QWidget* widget = find(name);
    EXPECT_NE(widget, nullptr) << name.toStdString();
    return widget && widget->isEnabled();
  }
  QStringList labels_in(const QString& name) const {
    QStringList texts;
    for (QLabel* label : find(name)->findChildren<QLabel*>()) texts << label->text();
    for (BoxLabel* label : find(name)->findChildren<BoxLabel*>()) texts << label->text();
    return texts;
  }
};

// The pages' scroll areas (settings, log, game updates) lay their thin bar over the content's
// right edge: the content keeps the area's whole width while the bar shows, is painted under
// the bar beside its handle, and still scrolls with it.
TEST(PageScrollArea, TheBarLiesOverTheContentInsteadOfTakingWidth) {
  mirval::test::ensure_ui_app();
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  QScrollArea* area = pages::vertical_scroll_area(QStringLiteral("area"));
  auto* content = new QWidget;
  pages::set_scroll_content(area, content);
  content->setAutoFillBackground(true);  // after the area left it unfilled: red, to be seen
  QPalette red = content->palette();
  red.setColor(QPalette::Window, Qt::red);
  content->setPalette(red);
  layout->addWidget(area);
  host.resize(300, 200);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, mirval::test::kEventLimitMs));
  for (const int height : {150, 1000}) {
    content->setMinimumHeight(height);
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    const bool scrolls = height > 200;
    QScrollBar* bar = area->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), scrolls) << height;
    EXPECT_EQ(content->width(), 300) << height;
    const QImage image = host.grab().toImage();
    // The rightmost column, below the handle (which starts at the top), shows the content.
    EXPECT_TRUE(mirval::test::near(mirval::test::pixel(image, 299, 190), Qt::red)) << height;
    if (!scrolls) continue;
    bool handle = false;
    for (int x = 286; x < 300; ++x) handle |= mirval::test::near(mirval::test::pixel(image, x, 12), QColor(0x3C, 0x3C, 0x48));
    EXPECT_TRUE(handle);
    bar->setValue(120);
    EXPECT_EQ(content->y(), -120);
  }
}

// Content as tall as the view give or take a pixel: a pixel taller below `fit_width`, a pixel
// shorter from it on, so that it needs the bar at one width and not at the next.
class FlipContent : public QWidget {
 public:
  FlipContent(int fit_width, int view) : fit_width_(fit_width), view_(view) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width < fit_width_ ? view_ + 1 : view_ - 1; }
  QSize sizeHint() const override { return {fit_width_, heightForWidth(fit_width_)}; }

 private:
  int fit_width_;
  int view_;
};

// Wherever the content's fit lies against the widths the bar's coming and going could give
// it, the area answers a resize in one pass: the viewport is resized once and the content
// once inside that, nothing nests deeper, and the bar's range is then exactly the part of the
// content below the view, the bar shown for it and only then.
TEST(PageScrollArea, AResizeIsAnsweredInOnePassWhereverTheContentFits) {
  mirval::test::ensure_ui_app();
  constexpr int kView = 200;
  constexpr int kFit = 300;
  QWidget host;
  QScrollArea* area = pages::vertical_scroll_area(QStringLiteral("area"));
  area->setParent(&host);
  auto* content = new FlipContent(kFit, kView);
  pages::set_scroll_content(area, content);
  area->setGeometry(0, 0, kFit - 20, kView);
  host.resize(kFit + 40, kView);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, mirval::test::kEventLimitMs));
  QScrollBar* bar = area->verticalScrollBar();
  ResizeNesting nesting({area->viewport(), content}, 8);
  for (int width = kFit - 12; width <= kFit + 12; ++width) {
    // From a width that shows the bar, to this one, the bar's width wider and back.
    for (const int step : {kFit - 12, width, width + 8, width}) {
      SCOPED_TRACE(testing::Message() << "at " << width << ", sized to " << step);
      nesting.reset();
      area->resize(step, kView);
      QCoreApplication::processEvents();
      EXPECT_LE(nesting.deepest(), 2);
      EXPECT_LE(nesting.resizes(), 2);
      const int below = content->heightForWidth(step) - kView;
      EXPECT_EQ(content->size(), QSize(step, std::max(kView, content->heightForWidth(step))));
      EXPECT_EQ(bar->maximum(), std::max(0, below));
      EXPECT_EQ(bar->isVisible(), below > 0);
      if (HasFailure()) return;
    }
  }
}

TEST_F(SettingsPageTest, FixedTextsInBothLanguages) {
  struct Row {
    Language language;
    QStringList client;
    QStringList launcher;
    QString heading, general, log, language_button, language_tooltip;
  };
  const Row rows[] = {
      {Language::Russian,
       {"Клиент игры", "Папка клиента", "Папка не выбрана", "Изменить", "Сервер:", "Соррел", "Проверять при запуске",
        "Автозагрузка"},
       {"Лаунчер", "v0.1.5", "Язык интерфейса", "Русский", "Обновления", "Обновления проверяются автоматически",
        "Проверить обновления"},
       "Настройки", "Общие", "Журнал", "Русский", "Switch to English"},
      {Language::English,
       {"Game client", "Client folder", "No folder selected", "Change", "Server:", "Sorrel", "Check at startup",
        "Download automatically"},
       {"Launcher", "v0.1.5", "Interface language", "English", "Updates", "Updates are checked automatically",
        "Check for updates"},
       "Settings", "General", "Log", "English", "Переключить на русский"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.language));
    launcher_ = build();
    launcher_->language = row.language;
    launcher_->server = 2;  // the page names Sorrel whatever server is selected
    open();
    EXPECT_EQ(text("settings-heading"), row.heading);
    EXPECT_EQ(text("settings-tab-general"), row.general);
    EXPECT_EQ(text("settings-tab-log"), row.log);
    for (const QString& expected : row.client) EXPECT_TRUE(labels_in("settings-client-card").contains(expected)) << expected.toStdString();
    for (const QString& expected : row.launcher) EXPECT_TRUE(labels_in("settings-launcher-card").contains(expected)) << expected.toStdString();
    EXPECT_EQ(text("settings-language"), row.language_button);
    EXPECT_EQ(find("settings-language")->toolTip(), row.language_tooltip);
    EXPECT_EQ(find("remove-electron"), nullptr);
    launcher_.reset();
  }
}

// The muted labels and the plain texts of the cards are painted in their own colours, not in
// the text colour of the card (a kit box) around them.
TEST_F(SettingsPageTest, LabelsArePaintedInTheirOwnColours) {
  struct Row {
    Language language;
    QString muted;  // "Client folder", muted
    QString plain;  // "Sorrel", the text colour
  };
  const Row rows[] = {{Language::Russian, "Папка клиента", "Соррел"}, {Language::English, "Client folder", "Sorrel"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.muted.toStdString());
    launcher_ = build();
    launcher_->language = row.language;
    open();
    auto label = [&](const QString& text) -> QLabel* {
      for (QLabel* found : find("settings-client-card")->findChildren<QLabel*>()) {
        if (found->text() == text) return found;
      }
      return nullptr;
    };
    ASSERT_NE(label(row.muted), nullptr);
    ASSERT_NE(label(row.plain), nullptr);
    const QColor muted = mirval::test::painted_ink(host_.get(), label(row.muted));
    EXPECT_TRUE(mirval::test::near(muted, QColor(0xB7, 0xB7, 0xC2), 16)) << muted.name().toStdString();
    const QColor plain = mirval::test::painted_ink(host_.get(), label(row.plain));
    EXPECT_TRUE(mirval::test::near(plain, QColor(0xFA, 0xFA, 0xFA), 16)) << plain.name().toStdString();
    launcher_.reset();
  }
}

TEST_F(SettingsPageTest, ARunningJobDisablesAllButTheLanguage) {
  launcher_ = build();
  launcher_->job_phase = JobPhase::Running;
  launcher_->retirement_available = true;
  open();
  for (const char* name : {"game-directory", "startup-check", "auto-download", "self-update", "remove-electron"}) {
    EXPECT_FALSE(enabled(name)) << name;
  }
  EXPECT_TRUE(enabled("settings-language"));
  QTest::mouseClick(box("startup-check"), Qt::LeftButton);
  QTest::mouseClick(box("game-directory"), Qt::LeftButton);
  EXPECT_TRUE(launcher_->check_on_startup);
  EXPECT_TRUE(prompts_->picker_prompts.empty());

  launcher_->job_phase = JobPhase::Done;
  redraw();
  for (const char* name : {"game-directory", "startup-check", "auto-download", "self-update", "remove-electron"}) {
    EXPECT_TRUE(enabled(name)) << name;
  }
}

TEST_F(SettingsPageTest, TheFolderBoxElidesALongPathAndItsTooltipHoldsItWhole) {
  launcher_ = build();
  const std::string long_path = "/games/" + std::string(200, 'm') + "/<b>MIRVAL</b> client";
  launcher_->client_folder = long_path;
  open(860 - 80);
  auto* label = find<Box>("settings-game-path")->findChild<BoxLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), long_path);
  EXPECT_TRUE(label->shown_text().endsWith(QStringLiteral("…")));
  EXPECT_LT(label->shown_text().size(), label->text().size());
  // The tooltip shows the path as written, markup characters included.
  const QString tooltip = find("settings-game-path")->toolTip();
  EXPECT_TRUE(tooltip.contains(QStringLiteral("&lt;b&gt;MIRVAL&lt;/b&gt;"))) << tooltip.toStdString();

  launcher_->client_folder = "/games/mirval";
  redraw();
  EXPECT_EQ(find("settings-game-path")->toolTip(), QStringLiteral("/games/mirval"));
  EXPECT_EQ(label_of(find("settings-game-path")), QStringLiteral("/games/mirval"));
}

TEST_F(SettingsPageTest, UpdateStatusPrefersPreparedThenRunningThenIdle) {
  launcher_ = build();
  open();
  struct Row {
    bool prepared;
    bool running;
    Language language;
    QString status;
    QString button;
  };
  const Row rows[] = {
      {true, true, Language::Russian, "Готова к перезапуску версия 0.1.6", "Перезапустить"},
      {true, false, Language::English, "Ready to restart into version 0.1.6", "Restart"},
      {false, true, Language::Russian, "Загрузка обновления: 42%", "Проверить обновления"},
      {false, true, Language::English, "Downloading update: 42%", "Check for updates"},
      {false, false, Language::Russian, "Обновления проверяются автоматически", "Проверить обновления"},
  };
  auto released = std::make_shared<int>(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status.toStdString());
    launcher_->language = row.language;
    launcher_->self_update.reset();
    if (row.prepared) launcher_->self_update = app::PreparedUpdate{"0.1.6", std::make_unique<app::test::FakeUpdater>(released)};
    launcher_->self_update_running = row.running;
    launcher_->job_phase = row.running ? JobPhase::Running : JobPhase::Idle;
    launcher_->job_percent = 42;
    redraw();
    EXPECT_EQ(text("settings-update-status"), row.status);
    EXPECT_EQ(text("self-update"), row.button);
    EXPECT_EQ(enabled("self-update"), !row.running);
  }
}

TEST_F(SettingsPageTest, RestartWithAPreparedUpdateSavesAndQuits) {
  launcher_ = build();
  launcher_->self_update = app::PreparedUpdate{"0.1.6", std::make_unique<app::test::FakeUpdater>(std::make_shared<int>(0))};
  launcher_->update_prompt_open = true;
  open();
  QTest::mouseClick(box("self-update"), Qt::LeftButton);
  EXPECT_EQ(window_->quits, 1);
  EXPECT_FALSE(launcher_->update_prompt_open);
  EXPECT_TRUE(std::filesystem::exists(settings_path()));
}

TEST_F(SettingsPageTest, RemoveElectronIsAbsentEnabledOrDisabled) {
  launcher_ = build();
  open();
  EXPECT_EQ(find("remove-electron"), nullptr);

  launcher_->retirement_available = true;
  redraw();
  ASSERT_NE(find("remove-electron"), nullptr);
  EXPECT_EQ(text("remove-electron"), QStringLiteral("Удалить старый лаунчер"));
  EXPECT_TRUE(enabled("remove-electron"));
  QTest::mouseClick(box("remove-electron"), Qt::LeftButton);
  ASSERT_EQ(prompts_->questions.size(), 1u);
  EXPECT_TRUE(launcher_->retirement_dialog_open);

  redraw();
  EXPECT_FALSE(enabled("remove-electron"));
  QTest::mouseClick(box("remove-electron"), Qt::LeftButton);
  EXPECT_EQ(prompts_->questions.size(), 1u);
}

TEST_F(SettingsPageTest, SwitchesAreWrittenToTheSettingsFile) {
  launcher_ = build();
  open();
  QTest::mouseClick(box("startup-check"), Qt::LeftButton);
  redraw();
  auto on_disk = app::read_launcher_settings();
  ASSERT_TRUE(on_disk) << on_disk.error().text;
  EXPECT_FALSE(on_disk->check_on_startup);
  EXPECT_TRUE(on_disk->auto_download);

  QTest::mouseClick(box("auto-download"), Qt::LeftButton);
  redraw();
  on_disk = app::read_launcher_settings();
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->auto_download);
  EXPECT_FALSE(launcher_->auto_download);
  // Each switch shows its state from the launcher: off now, so its knob sits at the left.
  for (const char* name : {"startup-check", "auto-download"}) {
    Box* knob = box(name)->findChild<Box*>(QStringLiteral("knob"));
    ASSERT_NE(knob, nullptr);
    EXPECT_LT(knob->x(), 10) << name;
  }
}

TEST_F(SettingsPageTest, ChangeOpensTheFolderPickerAndLanguageSwitches) {
  launcher_ = build();
  open();
  QTest::mouseClick(box("game-directory"), Qt::LeftButton);
  ASSERT_EQ(prompts_->picker_prompts.size(), 1u);
  EXPECT_EQ(prompts_->picker_prompts[0], "Выберите путь для проверки");

  QTest::mouseClick(box("settings-language"), Qt::LeftButton);
  EXPECT_EQ(launcher_->language, Language::English);
  redraw();
  EXPECT_EQ(text("settings-heading"), QStringLiteral("Settings"));
  EXPECT_EQ(text("settings-language"), QStringLiteral("English"));
}

TEST_F(SettingsPageTest, TabsSelectTheLogAndBack) {
  launcher_ = build();
  open();
  EXPECT_TRUE(find("settings-general")->isVisible());
  QTest::mouseClick(box("settings-tab-log"), Qt::LeftButton);
  EXPECT_TRUE(launcher_->ui.settings_log_tab);
  redraw();
  EXPECT_FALSE(find("settings-general")->isVisible());
  EXPECT_TRUE(find("log")->isVisible());
  QTest::mouseClick(box("settings-tab-general"), Qt::LeftButton);
  EXPECT_FALSE(launcher_->ui.settings_log_tab);
}

TEST_F(SettingsPageTest, CardsStandSideBySideFrom720AndStackBelow) {
  struct Row {
    int window_width;
    int card_width;
    bool side_by_side;
  };
  // Windows 1050, 860 and 848 px wide, and the widest with a single column: the page is as
  // wide as the window's content and takes the column width from the window's layout.
  for (const Row& row : {Row{1050, 437, true}, Row{860, 358, true}, Row{848, 352, true}, Row{847, 719, false}}) {
    SCOPED_TRACE(row.window_width);
    launcher_ = build();
    const MainLayout layout = main_layout(row.window_width);
    open(layout.content_width);
    page_->set_main_layout(layout);
    redraw();
    Box* client = box("settings-client-card");
    Box* launcher = box("settings-launcher-card");
    EXPECT_EQ(client->width(), row.card_width);
    EXPECT_EQ(launcher->width(), row.card_width);
    EXPECT_GE(client->height(), 184);
    if (row.side_by_side) {
      EXPECT_EQ(launcher->y(), client->y());
      EXPECT_EQ(launcher->x(), client->geometry().right() + 1 + 16);
      EXPECT_EQ(launcher->geometry().bottom(), client->geometry().bottom());
    } else {
      EXPECT_GE(launcher->y(), client->geometry().bottom() + 1 + 16);
      EXPECT_EQ(launcher->x(), client->x());
    }
    // The switch rows fill the card between its padding.
    for (const char* name : {"startup-check", "auto-download"}) {
      EXPECT_EQ(box(name)->width(), row.card_width - 2 * rem(1)) << name;
    }
    launcher_.reset();
  }
}

}  // namespace
}  // namespace mirval::ui::test
