// The settings page's Log tab over the real launcher model: level colours, the empty log,
// clear and copy with the clipboard's read-back, English lines, the scroll to the newest
// line, and rows that follow the 500-line log without being built anew.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include "app/ui/colors.h"
#include "app/ui/views/settings/settings_page.h"
#include "page_host.h"

namespace mirval::ui::test {
namespace {

using launch::Language;

// A clipboard that keeps what it is given, silently drops every write (it claims success,
// so only the read-back can tell), or refuses every write.
class FakeClipboard final : public app::Clipboard {
 public:
  bool write_text(std::string_view text) override {
    writes.emplace_back(text);
    if (!refuse && !deny) held = std::string(text);
    return !deny;
  }
  std::optional<std::string> read_text() override { return held; }

  std::vector<std::string> writes;
  std::optional<std::string> held;
  bool refuse = false;
  bool deny = false;
};

class LogTabTest : public PageTest<SettingsPage> {
 public:
  void SetUp() override {
    PageTest::SetUp();
    launcher_ = [this] {
      app::LauncherServices with_clipboard = services();
      with_clipboard.clipboard = clipboard_;
      app::LauncherStart start;
      start.data_folder = data_;
      start.tray_menu = tray_;
      return app::Launcher::create(std::move(start), std::move(with_clipboard));
    }();
    launcher_->ui.settings_log_tab = true;
  }

  std::vector<QLabel*> rows() const {
    std::vector<QLabel*> found;
    QWidget* list = find<QScrollArea>("log")->widget();
    for (QObject* child : list->children()) {
      auto* row = qobject_cast<QLabel*>(child);
      if (row && row->objectName() == QStringLiteral("log-entry")) found.push_back(row);
    }
    std::sort(found.begin(), found.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    return found;
  }
  QStringList row_texts() const {
    QStringList texts;
    for (QLabel* row : rows()) texts << row->text();
    return texts;
  }
  void click(const char* name) { QTest::mouseClick(box(name), Qt::LeftButton); }

  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
};

TEST_F(LogTabTest, RowsTakeTheirLevelsColour) {
  for (std::uint8_t level : {0, 1, 2, 3}) launcher_->append_log(level, "Строка " + std::to_string(level));
  open();
  const std::vector<QLabel*> shown = rows();
  ASSERT_EQ(shown.size(), 4u);
  const QColor colours[] = {QColor(0xFA, 0xFA, 0xFA), QColor(0x4C, 0xAF, 0x50), QColor(0xFF, 0xC1, 0x07),
                            QColor(0xF4, 0x43, 0x36)};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i]->palette().color(QPalette::WindowText), colours[i]) << i;
    EXPECT_EQ(shown[i]->text(), QString::fromUtf8(launcher_->operation_log[i].text));
  }
  EXPECT_FALSE(find("log-empty")->isVisible());
}

// What the player sees: each row painted in its level's colour, in both languages (the rows
// sit inside the log's card, a kit box, whose own text colour must not win).
TEST_F(LogTabTest, RowsArePaintedInTheirLevelsColour) {
  for (std::uint8_t level : {0, 1, 2, 3}) launcher_->append_log(level, "Проверка завершена " + std::to_string(level));
  const QColor colours[] = {QColor(0xFA, 0xFA, 0xFA), QColor(0x4C, 0xAF, 0x50), QColor(0xFF, 0xC1, 0x07),
                            QColor(0xF4, 0x43, 0x36)};
  for (Language language : {Language::Russian, Language::English}) {
    SCOPED_TRACE(language == Language::English ? "English" : "Russian");
    launcher_->language = language;
    open();
    const std::vector<QLabel*> shown = rows();
    ASSERT_EQ(shown.size(), 4u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const QColor ink = mirval::test::painted_ink(host_.get(), shown[i]);
      EXPECT_TRUE(mirval::test::near(ink, colours[i], 24)) << i << ": " << ink.name().toStdString();
    }
  }
}

TEST_F(LogTabTest, AnEmptyLogShowsItsTextWithBothButtonsDisabled) {
  for (Language language : {Language::Russian, Language::English}) {
    launcher_->language = language;
    open();
    EXPECT_TRUE(find("log-empty")->isVisible());
    EXPECT_EQ(find<QLabel>("log-empty")->text(),
              language == Language::English ? QStringLiteral("Check and update results will appear here.")
                                            : QStringLiteral("Здесь появятся результаты проверок и обновлений."));
    EXPECT_FALSE(box("copy-log")->isEnabled());
    EXPECT_FALSE(box("clear-log")->isEnabled());
    click("copy-log");
    click("clear-log");
    EXPECT_TRUE(launcher_->operation_log.empty());
    EXPECT_TRUE(clipboard_->writes.empty());
  }
}

TEST_F(LogTabTest, ClearLeavesOneLine) {
  for (int i = 0; i < 3; ++i) launcher_->append_log(3, "Ошибка запуска игры: нет файла");
  open();
  click("clear-log");
  redraw();
  ASSERT_EQ(launcher_->operation_log.size(), 1u);
  EXPECT_EQ(row_texts(), QStringList{QStringLiteral("[09:05:07] Журнал операций очищен")});
  EXPECT_EQ(launcher_->operation_log[0].level, 0);
  EXPECT_TRUE(box("copy-log")->isEnabled());
  EXPECT_TRUE(box("clear-log")->isEnabled());

  launcher_->language = Language::English;
  redraw();
  EXPECT_EQ(row_texts(), QStringList{QStringLiteral("[09:05:07] Operation log cleared")});
}

TEST_F(LogTabTest, CopyPutsExactlyTheShownLinesOnTheClipboard) {
  struct Row {
    Language language;
    std::string copied;
    QString added;
  };
  const Row rows_by_language[] = {
      {Language::Russian, "[09:05:07] Игра запущена\n[09:05:07] Error: disk full\n[09:05:07] Что-то неизвестное",
       "[09:05:07] Журнал операций скопирован в буфер обмена"},
      {Language::English, "[09:05:07] Game launched\n[09:05:07] Error: disk full\n[09:05:07] Что-то неизвестное",
       "[09:05:07] Operation log copied to the clipboard"},
  };
  for (const Row& row : rows_by_language) {
    SCOPED_TRACE(row.copied);
    launcher_->operation_log.clear();
    launcher_->language = row.language;
    launcher_->append_log(1, "Игра запущена");
    launcher_->append_log(3, "Error: disk full");  // pure ASCII: never looked up
    launcher_->append_log(0, "Что-то неизвестное");
    open();
    click("copy-log");
    ASSERT_TRUE(clipboard_->held);
    EXPECT_EQ(*clipboard_->held, row.copied);
    redraw();
    EXPECT_EQ(launcher_->operation_log.size(), 4u);
    EXPECT_EQ(row_texts().size(), 4);
    EXPECT_EQ(row_texts().last(), row.added);
  }
}

// A copy the system refused, or one that reads back otherwise, is told in the log as a
// warning, in the interface's language.
TEST_F(LogTabTest, ACopyThatDidNotReachTheClipboardIsTold) {
  struct Case {
    bool FakeClipboard::*fault;
    Language language;
    QString added;
  };
  const Case cases[] = {
      {&FakeClipboard::deny, Language::Russian, "[09:05:07] Не удалось скопировать журнал операций в буфер обмена"},
      {&FakeClipboard::refuse, Language::English, "[09:05:07] Could not copy the operation log to the clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added.toStdString());
    (*clipboard_).*c.fault = true;
    launcher_->operation_log.clear();
    launcher_->language = c.language;
    launcher_->append_log(0, "Игра запущена");
    open();
    const int redraws = window_->redraws;
    click("copy-log");
    EXPECT_EQ(clipboard_->writes.back(), c.language == Language::English ? "[09:05:07] Game launched"
                                                                         : "[09:05:07] Игра запущена");
    ASSERT_EQ(launcher_->operation_log.size(), 2u);
    EXPECT_EQ(launcher_->operation_log.back().level, 2);
    EXPECT_GT(window_->redraws, redraws);
    redraw();
    EXPECT_EQ(row_texts().last(), c.added);
    EXPECT_FALSE(clipboard_->held.has_value());
    (*clipboard_).*c.fault = false;
  }
}

TEST_F(LogTabTest, AnAppendScrollsToTheBottom) {
  for (int i = 0; i < 60; ++i) launcher_->append_log(0, "Строка журнала " + std::to_string(i));
  open(890, 500);
  QScrollBar* bar = find<QScrollArea>("log")->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->triggerAction(QAbstractSlider::SliderToMinimum);  // the player scrolls up
  ASSERT_EQ(bar->value(), 0);
  launcher_->append_log(2, "Новая строка");
  redraw();
  EXPECT_GT(bar->value(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  QWidget* viewport = find<QScrollArea>("log")->viewport();
  const QRect newest(rows().back()->mapTo(viewport, QPoint(0, 0)), rows().back()->size());
  EXPECT_TRUE(viewport->rect().contains(newest)) << newest.y() << " in " << viewport->height();
}

// The pixels of the focus mark's colour in the 3-pixel band along an element's edge.
int marked_edge_pixels(const QImage& shot, const QRect& element) {
  const QColor mark = qcolor(color::kFocusMark);
  const QRect inner = element.adjusted(3, 3, -3, -3);
  int marked = 0;
  for (int y = element.top(); y <= element.bottom(); ++y) {
    for (int x = element.left(); x <= element.right(); ++x) {
      if (inner.contains(x, y) || !shot.rect().contains(x, y)) continue;
      const QColor c = shot.pixelColor(x, y);
      marked += std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) + std::abs(c.blue() - mark.blue()) < 40;
    }
  }
  return marked;
}

// The settings page's areas: one whose content is taller than it is a stop of Tab, draws the
// focus mark along its edge while it has the keys, and its keys scroll it; one with nothing
// to scroll is passed by and draws no mark.
TEST_F(LogTabTest, AnAreaIsAStopOfTabWithItsMarkOnlyWhileItScrolls) {
  struct Case {
    const char* name;
    bool log;
    int lines;
    int height;
    bool scrolls;
  };
  // The log keeps its lines from one case to the next: the short one first.
  const Case cases[] = {{"a one-line log", true, 1, 900, false},
                        {"a long log", true, 60, 500, true},
                        {"the settings in a low window", false, 0, 300, true},
                        {"the settings in a tall window", false, 0, 2000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_->ui.settings_log_tab = c.log;
    for (int i = 0; i < c.lines; ++i) launcher_->append_log(0, "Строка журнала " + std::to_string(i));
    open(890, c.height);
    host_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
    host_->setFocus();
    settle();
    auto* area = find<QScrollArea>(QString::fromLatin1(c.log ? "log" : "settings-general"));
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(area->isVisible());
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_EQ(bar->maximum() > 0, c.scrolls) << "the case's content";
    QTest::keyClick(host_->windowHandle(), Qt::Key_Tab);
    settle();
    const QRect at(area->mapTo(host_.get(), QPoint(0, 0)), area->size());
    const int marked = marked_edge_pixels(host_->grab().toImage(), at);
    if (!c.scrolls) {
      EXPECT_NE(QApplication::focusWidget(), area) << "Tab stopped at an area with nothing to scroll";
      EXPECT_EQ(marked, 0);
      continue;
    }
    ASSERT_EQ(QApplication::focusWidget(), area) << "Tab passed the area by";
    EXPECT_GT(marked, at.width() + at.height()) << "no focus mark along the area";
    const int before = bar->value();
    QTest::keyClick(host_->windowHandle(), before == bar->maximum() ? Qt::Key_PageUp : Qt::Key_PageDown);
    settle();
    EXPECT_NE(bar->value(), before) << "the keys scroll the area";
    host_->setFocus();
    settle();
    EXPECT_EQ(marked_edge_pixels(host_->grab().toImage(), at), 0) << "the mark stays once the keys left";
  }
}

TEST_F(LogTabTest, AFullLogDropsItsOldestRowAndBuildsOnlyTheNewOne) {
  for (int i = 1; i <= 500; ++i) launcher_->append_log(0, "Строка " + std::to_string(i));
  open();
  std::vector<QLabel*> before = rows();
  ASSERT_EQ(before.size(), 500u);
  launcher_->append_log(0, "Строка 501");
  redraw();
  std::vector<QLabel*> after = rows();
  ASSERT_EQ(after.size(), 500u);
  // Rows 2 to 500 are the same widgets as before; only the last is new.
  EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.begin()));
  EXPECT_EQ(after.front()->text(), QStringLiteral("[09:05:07] Строка 2"));
  EXPECT_EQ(after.back()->text(), QStringLiteral("[09:05:07] Строка 501"));

  // Several lines at once, more than the log keeps of them.
  for (int i = 502; i <= 505; ++i) launcher_->append_log(0, "Строка " + std::to_string(i));
  redraw();
  EXPECT_EQ(rows().size(), 500u);
  EXPECT_EQ(rows().front()->text(), QStringLiteral("[09:05:07] Строка 6"));
  EXPECT_EQ(rows().back()->text(), QStringLiteral("[09:05:07] Строка 505"));
}

}  // namespace
}  // namespace mirval::ui::test
