// The home page over the model: controls by job state, the progress fill as painted, the
// server switch, the status line and the links.

#include "main_window_fixture.h"

#include <QLayout>

#include "app/model/links.h"
#include "app/model/translation.h"
#include "app/ui/views/home/home_page.h"

namespace mirval::app::test {
namespace {

using ui::tooltip_text;

// Drives the home page through the real launcher model: a test changes model fields by hand, calls
// refresh() so that the queued redraw and layouts run, then looks the elements up by name and
// checks their text, state, geometry or painted pixels. Clicks go the other way, from the widget
// into the model or the recording link opener. An element's absence is checked as well as its
// presence, since the page shows some controls only in certain states. Without the refresh, the
// widgets would still show the state before the change.
class HomeTest : public MainWindowTest {};

// A missing box or one without a label gives a null string, so a comparison with the expected text
// fails instead of crashing.
QString button_label(ui::Box* box) {
  auto* label = box == nullptr ? nullptr : box->findChild<ui::BoxLabel*>();
  return label == nullptr ? QString() : label->text();
}

// A grey fill has nearly equal channels; a rose one is clearly red.
bool rose(const QColor& c) { return c.red() > c.green() + 40 && c.red() > c.blue() + 20; }
// The brightness bound keeps the bar's own 0x1B1B21 from passing as grey: its channels differ by
// only 0 and 6, but its red, 27, is not above 35.
bool grey(const QColor& c) {
  return std::abs(c.red() - c.green()) < 12 && std::abs(c.green() - c.blue()) < 12 && c.red() > 0x1B + 8;
}

TEST_F(HomeTest, ControlsAndFillByJobState) {
  struct Case {
    const char* name;
    bool folder;
    bool job;
    std::uint8_t percent;
    bool paused, stopping, self_update;
    const char* play;       // label of "home-play"
    const char* label;      // the bar's label; nullptr: no bar, the update button instead
    const char* pause_icon; // nullptr: no pause button
    const char* pause_tip;
    // Covers both pause and stop; false only in the rows where a stop has been requested.
    bool bar_buttons_enabled;
    // The percent as displayed, which also sets the width of the fill; it differs from `percent`
    // only in the row for 100.
    int shown;
  };
  // Where states combine, each decides its own part: in "paused and stopping" the label and the
  // disabled buttons follow the stop, while the icon, the tooltip and the grey fill follow the
  // pause.
  const Case cases[] = {
      {"no folder", false, false, 0, false, false, false, "Выбрать папку", nullptr, nullptr, nullptr, true, 0},
      {"folder", true, false, 0, false, false, false, "Играть", nullptr, nullptr, nullptr, true, 0},
      {"job 57", true, true, 57, false, false, false, "Играть", "Обновление", "pause", "Пауза", true, 57},
      {"paused", true, true, 57, true, false, false, "Играть", "На паузе", "play", "Продолжить", true, 57},
      {"stopping", true, true, 40, false, true, false, "Играть", "Остановка…", "pause", "Пауза", false, 40},
      {"paused and stopping", true, true, 40, true, true, false, "Играть", "Остановка…", "play", "Продолжить", false, 40},
      {"self-update", false, true, 20, false, false, true, "Выбрать папку", "Лаунчер", nullptr, nullptr, true, 20},
      {"100 shown as 99", true, true, 100, false, false, false, "Играть", "Обновление", "pause", "Пауза", true, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) {
      launcher_->client_folder = client_.path();
    } else {
      launcher_->client_folder.reset();
    }
    if (c.job) {
      set_job(c.percent, c.paused, c.stopping, c.self_update);
    } else {
      // All rows share one launcher, so an idle row has to undo what set_job may have left: the
      // phase, a raised cancel flag, the pause and the self-update mark.
      launcher_->job_phase = JobPhase::Idle;
      launcher_->cancel_flag = Launcher::new_flag();
      launcher_->paused = false;
      launcher_->self_update_running = false;
    }
    refresh();

    ASSERT_NE(box("home-play"), nullptr);
    EXPECT_EQ(button_label(box("home-play")), QString::fromUtf8(c.play));
    EXPECT_EQ(box("home-play")->isEnabled(), !c.job);
    auto* bar = find(QStringLiteral("home-update-progress"));
    if (c.label == nullptr) {
      EXPECT_EQ(bar, nullptr);
      ASSERT_NE(box("home-update"), nullptr);
      EXPECT_TRUE(box("home-update")->isEnabled());
      EXPECT_EQ(button_label(box("home-update")), QStringLiteral("Обновить клиент"));
      continue;
    }
    EXPECT_EQ(box("home-update"), nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->size(), QSize(300, 40));
    EXPECT_EQ(line("home-update-label"), QString::fromUtf8(c.label));
    EXPECT_EQ(line("home-update-percent"), QString::number(c.shown) + QLatin1Char('%'));
    ui::Box* pause = box("home-pause");
    if (c.pause_icon == nullptr) {
      EXPECT_EQ(pause, nullptr);
    } else {
      ASSERT_NE(pause, nullptr);
      EXPECT_EQ(pause->findChild<ui::BoxIcon*>()->name(), c.pause_icon);
      EXPECT_EQ(tooltip_text(pause), QString::fromUtf8(c.pause_tip));
      EXPECT_EQ(pause->isEnabled(), c.bar_buttons_enabled);
    }
    ASSERT_NE(box("home-stop"), nullptr);
    EXPECT_EQ(box("home-stop")->isEnabled(), c.bar_buttons_enabled);
    EXPECT_EQ(tooltip_text(box("home-stop")), QStringLiteral("Отменить обновление"));

    // The fill as painted: rose or grey up to 300 x p / 100, the bar's own 0x1B1B21 beyond.
    const QImage image = bar->grab().toImage();
    // Whole-number division, as in 300 * 57 / 100 = 171; the row for 100 percent expects 297, from
    // the 99 shown.
    const int end = 300 * c.shown / 100;
    const int y = 34;  // below the text, above the corners' curve
    // Samples inside the fill only, from past the left corner to short of the edge, where colours
    // may blend. For 57 percent x runs from 10 to 164.
    for (int x = 10; x < end - 2; x += 7) {
      const QColor colour = mirval::test::pixel(image, x, y);
      EXPECT_TRUE(c.paused ? grey(colour) : rose(colour)) << "x " << x << " " << colour.name().toStdString();
    }
    // The last pixel that is not the bar's own colour marks the end of the fill, so corner pixels
    // on the left do not matter. The scan stops at 289, before the right end; hence a fill of 297
    // is expected to measure 290.
    int last = -1;
    for (int x = 0; x < 290; ++x) {  // the rounded corner lets the window through
      if (!mirval::test::near(mirval::test::pixel(image, x, y), QColor(0x1B, 0x1B, 0x21), 3)) last = x;
    }
    EXPECT_NEAR(last + 1, std::min(end, 290), 1);
  }
}

// The stop button ends the bar: its right corners are rounded (8 px), its left ones square
// where it meets the pause button. Pressed, so that its fill shows against the bar's.
TEST_F(HomeTest, StopButtonRoundsOnlyTheBarsRightEnd) {
  launcher_->client_folder = client_.path();
  set_job(57, false, false, false);
  refresh();
  ui::Box* stop = box("home-stop");
  ASSERT_NE(stop, nullptr);
  stop->force_look(ui::Look::Pressed);
  const QImage image = stop->grab().toImage();
  const QColor pressed(0x3C, 0x3C, 0x48);
  const int right = stop->width() - 1;
  const int bottom = stop->height() - 1;
  // Beside the close icon, which sits in the middle.
  EXPECT_TRUE(mirval::test::near(mirval::test::pixel(image, 4, stop->height() / 2), pressed));
  for (int y : {0, bottom}) {
    EXPECT_TRUE(mirval::test::near(mirval::test::pixel(image, 0, y), pressed)) << y;
    // The wider tolerance makes this check stricter: a corner only slightly off the pressed colour
    // still counts as square and fails.
    EXPECT_FALSE(mirval::test::near(mirval::test::pixel(image, right, y), pressed, 12)) << y;
  }
  EXPECT_TRUE(mirval::test::near(mirval::test::pixel(image, right, 20), pressed));
}

// The links wrap onto a second line, packed to the right, where the window is too narrow.
TEST_F(HomeTest, LinksRowWrapsAndKeepsToTheRight) {
  QWidget* links = find(QStringLiteral("home-links"));
  ASSERT_NE(links, nullptr);
  ui::Box* vote = box("home-vote");
  ASSERT_NE(vote, nullptr);
  const int one_line = links->height();
  // QRect::right() is left + width - 1, hence the extra 1 here and in the last check.
  EXPECT_EQ(vote->geometry().right(), links->width() - 1 - links->layout()->contentsMargins().right());
  // The layout is given 300 px directly, without resizing the window, so one_line has to be read
  // before this.
  links->layout()->setGeometry(QRect(0, 0, 300, links->layout()->heightForWidth(300)));
  EXPECT_GT(links->layout()->heightForWidth(300), one_line);
  EXPECT_GT(vote->geometry().top(), box("home-forum")->geometry().top());
  EXPECT_EQ(vote->geometry().right(), 300 - 1 - links->layout()->contentsMargins().right());
}

TEST_F(HomeTest, ServerSwitchOnlyOffSorrelAndDisabledWhileBusy) {
  EXPECT_EQ(box("home-server-switch"), nullptr);
  launcher_->server = 1;
  refresh();
  ASSERT_NE(box("home-server-switch"), nullptr);
  EXPECT_TRUE(box("home-server-switch")->isEnabled());
  EXPECT_EQ(button_label(box("home-server-switch")), QStringLiteral("Переключиться на Соррел"));
  // Each pass has one cause of being busy: the folder check, a pending game start, a running job,
  // a folder awaiting its answer. The comparisons clear the first two causes again on later
  // passes, and pass 3 ends the job of pass 2.
  for (int busy = 0; busy < 4; ++busy) {
    launcher_->folder_check_busy = busy == 0;
    launcher_->game_start_pending = busy == 1;
    if (busy == 2) set_job(10, false, false, false);
    if (busy == 3) {
      launcher_->job_phase = JobPhase::Idle;
      launcher_->pending_folder = client_.path();
    }
    refresh();
    ASSERT_NE(box("home-server-switch"), nullptr) << busy;
    EXPECT_FALSE(box("home-server-switch")->isEnabled()) << busy;
  }
  // The last cause has to go before the click, because click() requires an enabled button.
  launcher_->pending_folder.reset();
  refresh();
  click("home-server-switch");
  EXPECT_EQ(launcher_->server, 0U);
  EXPECT_EQ(box("home-server-switch"), nullptr);
}

TEST_F(HomeTest, StatusTranslatedOnlyInEnglishAndOnlyWhenNotAscii) {
  const std::string russian = "Сначала выберите папку игры";
  struct Case {
    Language language;
    std::string status;
    std::string shown;
  };
  for (const Case& c : {Case{Language::Russian, russian, russian},
                        Case{Language::English, russian, translate_log_line(Language::English, russian)},
                        Case{Language::English, "client.zip", "client.zip"}}) {
    launcher_->set_language(c.language);
    launcher_->status = c.status;
    refresh();
    EXPECT_EQ(line("client-status").toStdString(), c.shown);
  }
  // Guards the English row above: if the translation equalled the Russian text, that row would
  // pass without any translation.
  EXPECT_NE(translate_log_line(Language::English, russian), russian);

  // A status far too long for its line must be cut with an ellipsis (U+2026) and must not widen or
  // wrap the line.
  launcher_->status = std::string(300, 'x');
  refresh();
  auto* status = find<ui::TextLine>(QStringLiteral("client-status"));
  EXPECT_LE(status->width(), 480);
  EXPECT_EQ(status->height(), 24);
  EXPECT_TRUE(status->shown_text().endsWith(QChar(0x2026)));
}

TEST_F(HomeTest, EachLinkReachesTheOpener) {
  click("home-forum");
  click("home-cabinet");
  click("home-wiki");
  click("home-vote");
  click("rail-logo");
  click("rail-support");
  // Compares order as well as content, so the list must follow the clicks. The opener keeps its
  // senders, so the earlier openings are still pending when the next link is clicked.
  EXPECT_EQ(opener_->opened,
            (std::vector<std::string>{fixed_link_url(FixedLink::Forum), fixed_link_url(FixedLink::Dashboard),
                                      fixed_link_url(FixedLink::Wiki), fixed_link_url(FixedLink::Rating),
                                      fixed_link_url(FixedLink::Root), fixed_link_url(FixedLink::Support)}));
}

class CompactHomeTest : public HomeTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which passes the flag to the window's constructor.
    compact_ = true;
    HomeTest::SetUp();
  }
};

TEST_F(CompactHomeTest, NarrowWindowTakesTheCompactHero) {
  EXPECT_LT(window_->width(), 960);
  auto* name = find<ui::TextLine>(QStringLiteral("home-server-name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->font().pixelSize(), 76);
  EXPECT_EQ(find<ui::TextLine>(QStringLiteral("home-tagline"))->font().pixelSize(), 31);
  window_->resize(1050, 700);
  settle();
  // Looked up again after the resize, so the check does not depend on the old pointer still being
  // the shown element.
  EXPECT_EQ(find<ui::TextLine>(QStringLiteral("home-server-name"))->font().pixelSize(), 96);
}

}  // namespace
}  // namespace mirval::app::test
