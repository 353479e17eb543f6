// Key names from key codes, and the keys of the accounts page through the window's filter.

#include <QScrollArea>
#include <QScrollBar>

#include <fmt/format.h>

#include "accounts_fixture.h"

namespace mirval::app::test {
namespace {

TEST(KeyNames, FromKeyCodes) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::string name;
  };
  const Case cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a"},          {Qt::Key_Z, Qt::ShiftModifier, "z"},
      {Qt::Key_7, Qt::NoModifier, "7"},          {Qt::Key_Exclam, Qt::ShiftModifier, "1"},
      {Qt::Key_ParenRight, Qt::ShiftModifier, "0"}, {Qt::Key_F1, Qt::NoModifier, "f1"},
      {Qt::Key_F24, Qt::NoModifier, "f24"},      {Qt::Key_Up, Qt::NoModifier, "up"},
      {Qt::Key_Left, Qt::NoModifier, "left"},    {Qt::Key_Space, Qt::NoModifier, "space"},
      {Qt::Key_Return, Qt::NoModifier, "enter"}, {Qt::Key_Enter, Qt::KeypadModifier, "enter"},
      {Qt::Key_Escape, Qt::NoModifier, "escape"}, {Qt::Key_Tab, Qt::NoModifier, "tab"},
      {Qt::Key_Backtab, Qt::ShiftModifier, "tab"}, {Qt::Key_Control, Qt::ControlModifier, "control"},
      {Qt::Key_Alt, Qt::AltModifier, "alt"},     {Qt::Key_Shift, Qt::ShiftModifier, "shift"},
      {Qt::Key_Meta, Qt::MetaModifier, "meta"},  {Qt::Key_3, Qt::KeypadModifier, "num3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::key_name(c.key, c.modifiers), c.name) << c.key;
  // With the key's place known, the digit row is named by its digits and only by them
  // (keycodes: 11 is the 2, 16 the 7, 48 the ' key of the US keyboard).
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::uint32_t place;
    std::string name;
  } placed[] = {
      {Qt::Key_QuoteDbl, Qt::ShiftModifier, 11, "2"},       // the British Shift+2
      {Qt::Key_At, Qt::ShiftModifier, 11, "2"},             // the US Shift+2
      {Qt::Key_At, Qt::ShiftModifier, 48, "unsupported"},   // the British Shift+'
      {Qt::Key_BraceLeft, Qt::GroupSwitchModifier, 16, "7"},  // the German AltGr+7
      {Qt::Key_5, Qt::NoModifier, 48, "unsupported"},       // a digit off the digit row
      {Qt::Key_AltGr, Qt::GroupSwitchModifier, 108, "alt"},  // a modifier by itself
  };
  for (const auto& c : placed) EXPECT_EQ(ui::key_name(c.key, c.modifiers, c.place), c.name) << c.key;
  // Every other key gets a name that the combination grammar refuses.
  for (int other : {int(Qt::Key_Backspace), int(Qt::Key_Minus), int(Qt::Key_Home), int(Qt::Key_Exclam)}) {
    const std::string name = ui::key_name(other, Qt::NoModifier);
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(keystroke_text(KeyPress{name}).has_value()) << name;
  }
}

TEST_F(AccountsPageTest, CaptureThroughTheWindowKeys) {
  const std::string hero = add("hero");
  const std::string mage = add("mage");
  Launcher& l = open();

  // With the search focused, Ctrl+Shift+A is stored and the search text stays.
  ui::AccountField* search = field_of(l.search_input);
  click_into(search);
  QTest::keyClicks(search, "he");
  settle();
  click("bind", hero);
  EXPECT_EQ(l.hotkey_capture, hero);
  EXPECT_NE(find("capture-banner"), nullptr);
  key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(notice(), "Привязка a+ctrl+shift");
  EXPECT_EQ(on_disk().keybinds.at(0).combo, "a+ctrl+shift");
  EXPECT_EQ(text("bind", hero), "a+ctrl+shift");
  EXPECT_EQ(search->text(), "he");
  EXPECT_EQ(l.search_input->value(), "he");
  search->clear();
  l.search_input->clear();
  redraw();

  struct Step {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::string notice;
    bool capturing_after;
  };
  const Step steps[] = {
      {Qt::Key_Backspace, Qt::NoModifier, "Недопустимая клавиша", true},
      {Qt::Key_Shift, Qt::ShiftModifier, "Недопустимая клавиша", true},  // a bare modifier waits
      {Qt::Key_Backtab, Qt::ShiftModifier, "Привязка shift+tab", false},
  };
  click("bind", mage);
  for (const Step& step : steps) {
    key(step.key, step.modifiers);
    EXPECT_EQ(notice(), step.notice);
    EXPECT_EQ(l.hotkey_capture.has_value(), step.capturing_after);
  }
  click("bind", mage);
  key(Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_EQ(notice(), "Привязка отменена");
  EXPECT_FALSE(l.hotkey_capture);

  // Enter during a capture binds "enter" and does not save the open editor.
  click("edit", mage);
  l.hotkey_capture = mage;
  click_into(field_of(l.login_input));
  key(Qt::Key_Return);
  EXPECT_EQ(notice(), "Привязка enter");
  EXPECT_FALSE(l.ui.editor_closed);
  click("editor-close");
}

// A bound combination is read whole: on the chip where the column leaves it room, else on hover.
TEST_F(AccountsPageTest, BoundCombinationChipShowsTheWholeText) {
  const std::string hero = add("hero");
  // Rows with a short combination and with none: the buttons after the chip stay in one column.
  const std::string mage = add("mage");
  const std::string rogue = add("rogue");
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), mage, "ctrl+f"));
  for (const bool english : {false, true}) {
    for (const QSize size : {QSize(1050, 700), QSize(860, 600)}) {
      for (const std::string combo : {"2+ctrl+shift", "alt+ctrl+f24+meta+shift"}) {
        ASSERT_TRUE(accounts::bind_key_combo(store_dir(), hero, combo));
        open(english, size);
        QWidget* chip = find("bind", hero);
        ASSERT_NE(chip, nullptr);
        const auto* label = chip->findChild<ui::BoxLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), combo);
        const bool whole = label->shown_text() == label->text();
        EXPECT_TRUE(whole || chip->toolTip().toStdString() == combo) << combo;
        if (combo == "2+ctrl+shift") {
          EXPECT_TRUE(whole) << label->shown_text().toStdString();
        }
        EXPECT_GE(chip->width(), 92);
        const auto left_of = [&](const char* name, const std::string& id) {
          return find(name, id)->mapToGlobal(QPoint(0, 0)).x();
        };
        for (const std::string& other : {mage, rogue}) {
          EXPECT_EQ(left_of("edit", other), left_of("edit", hero)) << combo;
          EXPECT_EQ(left_of("more", other), left_of("more", hero)) << combo;
        }
      }
    }
  }
}

// The creation group's buttons are rounded on the group's outer corners only: pressed, the
// corner where the two meet is filled, the outer one is not. The divider between the two
// lies over the first pixel column of "add-list", so its inner corner is read beside it.
TEST_F(AccountsPageTest, CreationGroupRoundsOnlyItsOuterCorners) {
  open();
  const QColor pressed(0x3C, 0x3C, 0x48);
  for (const char* id : {"new-account", "add-list"}) {
    auto* b = dynamic_cast<ui::Box*>(find(id));
    ASSERT_NE(b, nullptr) << id;
    b->force_look(ui::Look::Pressed);
    const QImage image = b->grab().toImage();
    const bool first = std::string(id) == "new-account";
    const int inner = first ? b->width() - 1 : 1;
    const int outer = first ? 0 : b->width() - 1;
    for (int y : {0, b->height() - 1}) {
      EXPECT_TRUE(mirval::test::near(mirval::test::pixel(image, inner, y), pressed)) << id << " " << y;
      EXPECT_FALSE(mirval::test::near(mirval::test::pixel(image, outer, y), pressed, 12)) << id << " " << y;
    }
    b->force_look(std::nullopt);
  }
}

TEST_F(AccountsPageTest, BoundKeysAndCtrlF) {
  const std::string hero = add("hero");
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), hero, "q"));
  Launcher& l = open();
  // Without a client folder a launch stops at its first step and says so in the notice.
  const std::string launched = "Сначала выберите папку игры";

  // A bound key does nothing while an input has the focus, and launches otherwise.
  click_into(field_of(l.search_input));
  key(Qt::Key_Q);
  EXPECT_NE(notice(), launched);
  EXPECT_EQ(l.search_input->value(), "q");
  field_of(l.search_input)->clearFocus();
  key(Qt::Key_Q);
  EXPECT_EQ(notice(), launched);
  l.ui.accounts_notice.reset();
  l.search_input->clear();

  // Ctrl+F from another page opens the accounts page with the search focused; Escape returns.
  l.ui.set_page(LauncherPage::Settings);
  redraw();
  key(Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(l.ui.page, LauncherPage::Accounts);
  EXPECT_TRUE(field_of(l.search_input)->hasFocus());
  key(Qt::Key_Escape);
  EXPECT_EQ(l.ui.page, LauncherPage::Settings);

  // With ctrl+f bound, Ctrl+F launches that account instead.
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), hero, "ctrl+f"));
  l.accounts = on_disk();
  field_of(l.search_input)->clearFocus();
  redraw();
  key(Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(l.ui.page, LauncherPage::Settings);
  EXPECT_EQ(l.status, launched);
}

// A key held at the end of a capture repeats its key-down: the repeats neither bind nor start
// the account just bound; a new press of the key does.
TEST_F(AccountsPageTest, AHeldKeyRunsNothingAfterItsCapture) {
  const std::string hero = add("hero");
  Launcher& l = open();
  const std::string launched = "Сначала выберите папку игры";
  auto repeat = [&](Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, true);
    QApplication::sendEvent(host_.get(), &press);
    settle();
  };

  click("bind", hero);
  key(Qt::Key_Q);
  ASSERT_EQ(notice(), "Привязка q");
  for (int i = 0; i < 3; ++i) repeat(Qt::Key_Q, QStringLiteral("q"));
  EXPECT_EQ(notice(), "Привязка q");
  EXPECT_NE(l.status, launched);
  EXPECT_FALSE(l.game_start_pending);

  // A capture started while another key is held waits for a new press.
  click("bind", hero);
  repeat(Qt::Key_W, QStringLiteral("w"));
  EXPECT_EQ(l.hotkey_capture, hero);
  EXPECT_EQ(on_disk().keybinds.at(0).combo, "q");
  key(Qt::Key_W);
  EXPECT_EQ(notice(), "Привязка w");

  // The binding is live: a new press starts the account.
  key(Qt::Key_W);
  EXPECT_EQ(notice(), launched);
}

// The editor's list picker never takes the keyboard: after a list was chosen with the mouse,
// and after Escape closed the open picker, the field that had the focus still has it, typed
// keys land there and Enter saves.
TEST_F(AccountsPageTest, TheListPickerLeavesTheFocusInTheField) {
  const std::string alts = add_list("alts");
  Launcher& l = open();
  for (const bool by_escape : {false, true}) {
    SCOPED_TRACE(by_escape ? "Escape" : "chosen");
    click("new-account");
    ui::AccountField* login = field_of(l.login_input);
    ASSERT_TRUE(login->hasFocus());
    l.password_input->set_value("pw");
    redraw();
    key(Qt::Key_N);
    press("form-list");
    ASSERT_TRUE(l.ui.list_picker_open);
    if (by_escape) {
      key(Qt::Key_Escape);
    } else {
      click("form-list-option", alts);
    }
    EXPECT_FALSE(l.ui.list_picker_open);
    ASSERT_FALSE(l.ui.editor_closed);
    EXPECT_EQ(QApplication::focusWidget(), field_of(l.login_input));
    key(Qt::Key_E);
    key(Qt::Key_O);
    EXPECT_EQ(l.login_input->value(), "neo");
    key(Qt::Key_Return);
    EXPECT_TRUE(l.ui.editor_closed);
    EXPECT_EQ(notice(), "Аккаунт сохранён");
    const accounts::AccountsStore store = on_disk();
    ASSERT_FALSE(store.accounts.empty());
    EXPECT_EQ(store.accounts.back().login, "neo");
    EXPECT_EQ(store.accounts.back().tab_id, by_escape ? "main" : alts);
    ASSERT_TRUE(accounts::remove_account(store_dir(), store.accounts.back().id));
    l.accounts = on_disk();
    redraw();
  }
}

// The chips' column is the same down the whole list: a long combination bound to an account
// far below the view (whose row is not drawn yet) widens the chips of the rows in view.
TEST_F(AccountsPageTest, TheChipColumnCountsRowsOutOfView) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(add(fmt::format("player{:02}", i)));
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), ids.back(), "alt+ctrl+f24+meta+shift"));
  open(false, {1050, 600});
  ASSERT_EQ(find("bind", ids.back()), nullptr) << "the last row is expected out of the band";
  const auto left_of = [&](const char* name, const std::string& id) {
    return find(name, id)->mapToGlobal(QPoint(0, 0)).x();
  };
  const int edit_at_top = left_of("edit", ids.front());
  const int chip_at_top = find("bind", ids.front())->width();
  QScrollBar* bar = find_as<QScrollArea>("accounts-list")->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  ASSERT_NE(find("bind", ids.back()), nullptr);
  EXPECT_EQ(left_of("edit", ids.back()), edit_at_top);
  EXPECT_EQ(find("bind", ids.back())->width(), chip_at_top);
  EXPECT_GT(chip_at_top, 92);
}

}  // namespace
}  // namespace mirval::app::test
