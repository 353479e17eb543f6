// The accounts page over the real launcher and the real account store: what it shows, its
// rows, menus, pickers and dialogs, and what every control changes on disk.

#include <QClipboard>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <functional>

#include <fmt/format.h>

#include "accounts_fixture.h"
#include "tab_strip_roads.h"
#include "app/ui/views/accounts/account_dialogs.h"
#include "app/ui/kit/button_palette.h"
#include "platform/file_lock.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

using ui::accounts_view::TextBlock;

bool filled_as(const QWidget* widget, ui::ButtonVariant variant) {
  auto* box = dynamic_cast<const ui::Box*>(widget);
  return box != nullptr && box->box_style().fill == ui::button_palette(variant).background;
}

std::vector<std::string> icons_of(const QWidget* widget) {
  std::vector<std::string> names;
  for (auto* icon : widget->findChildren<ui::BoxIcon*>()) names.push_back(icon->name());
  return names;
}

std::vector<std::string> row_keys(const QWidget* host) {
  std::vector<std::string> keys;
  for (QWidget* row : host->findChildren<QWidget*>(QStringLiteral("account-row"))) {
    keys.push_back(ui::accounts_view::named_key(row).toStdString());
  }
  return keys;
}

TEST_F(AccountsPageTest, EmptyStoreHiddenServersAndTheFooter) {
  add("kamber", "1");
  add("proxy", "26");
  Launcher& l = open();
  EXPECT_TRUE(row_keys(host_.get()).empty());
  EXPECT_EQ(text("accounts-counts"), "Аккаунты: 0  ·  Списки: 1");
  EXPECT_EQ(text("empty-title"), "Здесь пока нет аккаунтов");
  EXPECT_NE(find("empty-new-account"), nullptr);

  // A search that matches only hidden accounts still finds nothing, without a button.
  click_into(field_of(l.search_input));
  QTest::keyClicks(field_of(l.search_input), "kamber");
  settle();
  EXPECT_EQ(text("empty-title"), "Ничего не найдено");
  EXPECT_EQ(find("empty-new-account"), nullptr);
  EXPECT_EQ(find("other-list"), nullptr);
}

// A store another process held at the start has not been read: the page tells it is being
// read, in either language and whatever the search holds, with no count and no "add" button,
// and shows the accounts once the store is read.
TEST_F(AccountsPageTest, AStoreNotYetReadIsToldAsBeingReadNeverAsEmpty) {
  const std::string hero = add("hero");
  add("mage");
  auto lock = platform::FileLock::try_acquire(store_dir() / std::string(accounts::kLockFileName));
  ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
  struct Case {
    bool english;
    const char* search;
    const char* title;
    const char* counts;
  };
  for (const Case& c : {Case{false, "", "Загружаем аккаунты…", "Аккаунты ещё не прочитаны"},
                        Case{false, "hero", "Загружаем аккаунты…", "Аккаунты ещё не прочитаны"},
                        Case{true, "", "Loading accounts…", "Accounts not read yet"},
                        Case{true, "zzz", "Loading accounts…", "Accounts not read yet"}}) {
    SCOPED_TRACE(fmt::format("{} «{}»", c.english ? "English" : "Russian", c.search));
    Launcher& l = open(c.english);
    ASSERT_TRUE(l.accounts_unread());
    if (*c.search != '\0') {
      click_into(field_of(l.search_input));
      QTest::keyClicks(field_of(l.search_input), c.search);
      settle();
    }
    EXPECT_EQ(find("accounts-empty"), nullptr);
    EXPECT_NE(find("accounts-unread"), nullptr);
    EXPECT_EQ(text("empty-title"), c.title);
    EXPECT_EQ(find("empty-new-account"), nullptr);
    EXPECT_EQ(text("accounts-counts"), c.counts);
  }

  // Freed: the next poll reads the store and the page shows it.
  Launcher& l = open();
  ASSERT_TRUE(l.accounts_unread());
  lock->second = platform::FileLock();
  time_->advance(kUnreadStorePoll);
  settle();
  EXPECT_FALSE(l.accounts_unread());
  EXPECT_NE(find("account-row", "main/" + hero), nullptr);
  EXPECT_EQ(find("accounts-unread"), nullptr);
  EXPECT_EQ(text("accounts-counts"), "Аккаунты: 2  ·  Списки: 1");
}

// The footer's notice keeps to its right end, as wide as its text up to 60 % of the footer's
// inner width, and ends in "…" beyond that; the counts keep their whole text.
TEST_F(AccountsPageTest, FooterNoticeTakesAtMostSixtyPercentOfTheFooter) {
  add("hero");
  for (const QSize size : {QSize(1050, 700), QSize(860, 600)}) {
    for (const bool long_text : {false, true}) {
      Launcher& l = open(true, size);
      l.ui.accounts_notice = long_text ? "Could not save: " + std::string(300, 'w') : "Saved";
      redraw();
      const QWidget* footer = find("accounts-footer");
      const auto* notice = find_as<TextBlock>("accounts-notice");
      const auto* counts = find_as<TextBlock>("accounts-counts");
      ASSERT_TRUE(footer != nullptr && notice != nullptr && counts != nullptr);
      const QMargins m = footer->layout()->contentsMargins();
      const int inner = footer->width() - m.left() - m.right();
      EXPECT_EQ(notice->geometry().right(), footer->width() - 1 - m.right()) << size.width();
      EXPECT_EQ(counts->width(), counts->sizeHint().width());
      if (long_text) {
        EXPECT_NEAR(notice->width(), inner * 0.6, 1) << size.width();
        EXPECT_TRUE(notice->shown_text().endsWith(QChar(0x2026)));
      } else {
        EXPECT_EQ(notice->shown_text(), QStringLiteral("Saved"));
      }
    }
  }
}

// The toolbar is a row that wraps: on one line where the page is wide, the search taking the
// width the other two leave; where it is narrow the default-server button moves to a second
// line and the search still fills the first.
TEST_F(AccountsPageTest, TheToolbarWrapsWhereThePageIsNarrow) {
  const int gap = ui::rem(0.75);
  for (const bool narrow : {false, true}) {
    Launcher& l = open(false, narrow ? QSize(480, 600) : QSize(1050, 700));
    const QWidget* toolbar = find("accounts-toolbar");
    const QWidget* search = field_of(l.search_input);
    const QWidget* group = find("creation-group");
    const QWidget* server = find("default-account-server");
    ASSERT_TRUE(toolbar != nullptr && group != nullptr && server != nullptr);
    EXPECT_EQ(search->x(), 0);
    EXPECT_GE(search->width(), 160);
    EXPECT_EQ(group->x(), search->geometry().right() + 1 + gap);
    EXPECT_EQ(group->y(), search->y());
    EXPECT_EQ((narrow ? group : server)->geometry().right(), toolbar->width() - 1);
    if (narrow) {
      EXPECT_EQ(server->pos(), QPoint(0, 32 + gap));
      EXPECT_EQ(toolbar->height(), 32 + gap + 32);
    } else {
      EXPECT_EQ(server->x(), group->geometry().right() + 1 + gap);
      EXPECT_EQ(toolbar->height(), 32);
    }
  }
}

// The prompt's footer keeps its buttons at its right end, side by side, and puts the confirm
// button on a second line where the card is too narrow for both (the page itself never lets
// the window be that narrow: the card is narrowed by hand).
TEST_F(AccountsPageTest, ThePromptFooterWrapsAtItsRightEnd) {
  const std::string b = add_list("b");
  const int gap = ui::rem(0.5);
  for (const bool narrow : {false, true}) {
    Launcher& l = open();
    l.ui.confirm_delete_list = b;
    redraw();
    if (narrow) {
      QWidget* card = find("account-prompt-container");
      ASSERT_NE(card, nullptr);
      card->setFixedWidth(220);
      settle();
    }
    const QWidget* cancel = find("account-prompt-cancel");
    const QWidget* confirm = find("remove-tab-confirm");
    ASSERT_TRUE(cancel != nullptr && confirm != nullptr);
    ASSERT_EQ(cancel->parentWidget(), confirm->parentWidget());
    const int end = confirm->parentWidget()->width() - 1;
    EXPECT_EQ(confirm->geometry().right(), end);
    if (narrow) {
      EXPECT_EQ(cancel->geometry().right(), end);
      EXPECT_EQ(confirm->y(), cancel->geometry().bottom() + 1 + gap);
    } else {
      EXPECT_EQ(cancel->geometry().right() + 1 + gap, confirm->x());
      EXPECT_EQ(cancel->y(), confirm->y());
    }
  }
}

TEST_F(AccountsPageTest, SearchSectionsShortcutsAndNotice) {
  const std::string b = add_list("b");
  const std::string c = add_list("c");
  const std::string hero = add("Hero", "2", "main", "raid");
  const std::string mage = add("mage", "2", b, "raid healer");
  add("rogue", "2", c, "raid");
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero, b));
  Launcher& l = open();
  EXPECT_EQ(row_keys(host_.get()), std::vector<std::string>{"main/" + hero});
  l.current_list = b;
  redraw();
  // A blank search leaves the list unfiltered.
  l.search_input->set_value("   ");
  redraw();
  EXPECT_EQ(row_keys(host_.get()), (std::vector<std::string>{b + "/" + mage, b + "/" + hero}));
  EXPECT_EQ(find("other-list"), nullptr);

  // "RAID" finds every list: the shortcut row of hero in b and hero again in main's section.
  l.search_input->set_value("RAID");
  redraw();
  QList<QWidget*> sections = host_->findChildren<QWidget*>(QStringLiteral("other-list"));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(ui::accounts_view::named_key(sections[0]).toStdString(), "main");
  EXPECT_EQ(ui::accounts_view::named_key(sections[1]).toStdString(), c);
  EXPECT_EQ(text_of(sections[0]->findChild<QLabel*>(QStringLiteral("other-list-heading"))),
            "Также в списке «Основной»");
  EXPECT_NE(find("account-row", b + "/" + hero), nullptr);
  EXPECT_NE(find("account-row", "main/" + hero), nullptr);
  EXPECT_TRUE(find("account-row", b + "/" + hero)->property("shortcut_row").toBool());
  l.language = Language::English;
  redraw();
  sections = host_->findChildren<QWidget*>(QStringLiteral("other-list"));
  EXPECT_EQ(text_of(sections[0]->findChild<QLabel*>(QStringLiteral("other-list-heading"))), "Also in list «Main»");

  // A play that waits for a check shows the status as the notice.
  l.ui.accounts_notice = "Аккаунт сохранён";
  redraw();
  EXPECT_EQ(text("accounts-notice"), "Account saved");
  l.pending_play.value = PendingPlay::Account{hero};
  l.status = "Проверка…";
  l.language = Language::Russian;
  redraw();
  EXPECT_EQ(text("accounts-notice"), "Проверка…");
}

TEST_F(AccountsPageTest, TabsLabelsOverflowAndTheDeferredFlag) {
  Launcher& l = open(true);
  EXPECT_EQ(text("account-tab", "main"), "Main");
  EXPECT_EQ(host_->findChildren<QWidget*>(QStringLiteral("remove-tab")).size(), 0u);
  EXPECT_FALSE(l.ui.tabs_overflow);

  std::vector<std::string> lists;
  for (int i = 0; i < 14; ++i) lists.push_back(add_list(fmt::format("Список номер {}", i)));
  l.accounts = on_disk();
  redraw();
  EXPECT_TRUE(l.ui.tabs_overflow);
  EXPECT_EQ(find("account-tabs-strip")->layout()->contentsMargins().bottom(), 16);
  EXPECT_NE(find("account-tabs-scrollbar"), nullptr);
  EXPECT_EQ(host_->findChildren<QWidget*>(QStringLiteral("remove-tab")).size(), 14u);

  // An unchanged measurement asks for no redraw: the page settles.
  const int renders = renders_;
  page_->render(l);
  settle();
  EXPECT_EQ(renders_, renders);
  EXPECT_TRUE(l.ui.tabs_overflow);

  for (const std::string& id : lists) ASSERT_TRUE(accounts::delete_tab(store_dir(), id));
  l.accounts = on_disk();
  redraw();
  EXPECT_FALSE(l.ui.tabs_overflow);
  EXPECT_EQ(find("account-tabs-scrollbar"), nullptr);
}

TEST_F(AccountsPageTest, RowStatesAndServerLabels) {
  const std::string b = add_list("b");
  const std::string star = add("star");
  const std::string bound = add("bound", "2", "main", "note");
  const std::string plain = add("plain");
  const std::string other = add("other", "2", b);
  ASSERT_TRUE(accounts::toggle_account_favorite(store_dir(), star, true));
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), bound, "ctrl+f"));
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), other, "main"));
  Launcher& l = open();

  struct Case {
    std::string id;
    bool shortcut;
    ui::ButtonVariant favorite_variant;
    std::string star_icon;
    std::string favorite_tip;
    std::string bind_label;
    bool keyboard_icon;
    std::vector<std::string> menu;
    bool delete_destructive;
  };
  const Case cases[] = {
      {star, false, ui::ButtonVariant::Rose, "star-filled", "Убрать из избранного", "Бинд", true,
       {"use", "shortcuts", "move", "delete"}, true},
      {bound, false, ui::ButtonVariant::Subtle, "star", "В избранное", "ctrl+f", false,
       {"use", "shortcuts", "move", "unbind", "delete"}, true},
      {plain, false, ui::ButtonVariant::Subtle, "star", "В избранное", "Бинд", true,
       {"use", "shortcuts", "move", "delete"}, true},
      {other, true, ui::ButtonVariant::Subtle, "star", "В избранное", "Бинд", true,
       {"use", "shortcuts", "delete"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    QWidget* row = find("account-row", "main/" + c.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("shortcut_row").toBool(), c.shortcut);
    EXPECT_EQ(row->findChild<QWidget*>(QStringLiteral("shortcut-icon")) != nullptr, c.shortcut);
    QWidget* favorite = find("favorite", c.id);
    EXPECT_TRUE(filled_as(favorite, c.favorite_variant));
    EXPECT_EQ(icons_of(favorite), std::vector<std::string>{c.star_icon});
    EXPECT_EQ(favorite->toolTip().toStdString(), c.favorite_tip);
    EXPECT_EQ(text("bind", c.id), c.bind_label);
    EXPECT_EQ(!icons_of(find("bind", c.id)).empty(), c.keyboard_icon);
    EXPECT_EQ(find("account-play", c.id)->toolTip().toStdString(), "Запустить аккаунт");
    EXPECT_EQ(find("edit", c.id)->toolTip().toStdString(), "Редактировать аккаунт");
    press("more", c.id);
    QWidget* menu = find("account-menu", "main/" + c.id);
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> items;
    for (auto* item : menu->findChildren<ui::Box*>()) {
      if (!ui::accounts_view::named_key(item).isEmpty()) items.push_back(item->objectName().toStdString());
    }
    EXPECT_EQ(items, c.menu);
    EXPECT_EQ(text("delete", c.id), c.shortcut ? "Убрать ярлык" : "Удалить");
    EXPECT_EQ(static_cast<ui::Box*>(find("delete", c.id))->box_style().text == ui::color::kDangerText,
              c.delete_destructive);
    press("more", c.id);
    EXPECT_EQ(l.ui.account_menu, std::nullopt);
  }

  // Labels of the servers a row can name.
  const std::pair<std::string, std::pair<std::string, std::string>> labels[] = {
      {"1", {"Камбер x7", "Kamber x7"}}, {"26", {"Камбер Прокси", "Kamber Proxy"}},
      {"2", {"Соррел", "Sorrel"}},       {"3", {"Соррел", "Sorrel"}}, {"", {"Соррел", "Sorrel"}}};
  for (const auto& [server, texts] : labels) {
    EXPECT_EQ(ui::accounts_view::server_label(l, server).toStdString(), texts.first);
    l.language = Language::English;
    EXPECT_EQ(ui::accounts_view::server_label(l, server).toStdString(), texts.second);
    l.language = Language::Russian;
  }
  EXPECT_EQ(text_of(find("account-row", "main/" + plain)->findChild<QLabel*>(QStringLiteral("server"))), "Соррел");
}

// An account whose password could not be read is marked on its row, in the window's
// language, until a password is entered in the editor; other rows carry no mark.
TEST_F(AccountsPageTest, AnAccountWaitingForItsPasswordIsMarkedOnItsRow) {
  accounts::AccountsStore store;
  store.accounts = {{"a-hero", "hero", "2", "", "main", "", false}, {"a-mage", "mage", "2", "", "main", "pm", false}};
  ASSERT_TRUE(accounts::save_accounts_store(store_dir(), store));
  auto mark_of = [&](const std::string& id) -> QWidget* {
    QWidget* row = find("account-row", "main/" + id);
    return row == nullptr ? nullptr : row->findChild<QWidget*>(QStringLiteral("password-missing"));
  };
  for (bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Russian");
    open(english);
    QWidget* mark = mark_of("a-hero");
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_TRUE(host_->rect().contains(QRect(mark->mapTo(host_.get(), QPoint(0, 0)), mark->size())));
    EXPECT_EQ(QApplication::widgetAt(mark->mapToGlobal(mark->rect().center())), mark);
    // Painted in the warning colour: some pixel of the row's own rendering carries it.
    const QImage painted = find("account-row", "main/a-hero")->grab().toImage();
    const QRect area(mark->mapTo(find("account-row", "main/a-hero"), QPoint(0, 0)), mark->size());
    bool warned = false;
    for (int y = area.top(); y <= area.bottom() && !warned; ++y) {
      for (int x = area.left(); x <= area.right() && !warned; ++x) {
        const QColor pixel = painted.pixelColor(x, y);
        warned = pixel.red() > 200 && pixel.green() > 150 && pixel.green() < 225 && pixel.blue() < 225;
      }
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(text_of(mark), english ? "No password" : "Нет пароля");
    EXPECT_EQ(mark_of("a-mage"), nullptr);
  }
  Launcher& l = open();
  // The footer cuts a long notice with "…"; its whole text stays readable under the pointer.
  const std::string notice = "Пароли аккаунтов не прочитаны, введите их заново: Файл аккаунтов не найден: " +
                             (store_dir() / "a-very-long-folder-name-that-the-footer-cannot-hold" / "secrets.bin").string();
  l.ui.accounts_notice = notice;
  redraw();
  ASSERT_NE(find("accounts-notice"), nullptr);
  EXPECT_EQ(find("accounts-notice")->toolTip().toStdString(), notice);
  l.open_account_editor("a-hero");
  l.password_input->set_value("again");
  l.save_account_from_editor();
  redraw();
  ASSERT_NE(find("account-row", "main/a-hero"), nullptr);
  EXPECT_EQ(mark_of("a-hero"), nullptr);
}

TEST_F(AccountsPageTest, MenuPlacementTogglesAndTwoRowsOfOneAccount) {
  const std::string b = add_list("b");
  std::vector<std::string> ids;
  for (int i = 0; i < 14; ++i) ids.push_back(add(fmt::format("player{:02}", i), "2", "main", "raid"));
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), ids[0], b));
  Launcher& l = open();

  press("more", ids[0]);
  QWidget* row = find("account-row", "main/" + ids[0]);
  QWidget* menu = find("account-menu", "main/" + ids[0]);
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(menu->isVisible());
  const QPoint corner = menu->geometry().topRight() + QPoint(1, 0);
  const QPoint row_middle_right = row->mapTo(host_.get(), QPoint(row->width(), row->height() / 2));
  EXPECT_EQ(corner.y() - row_middle_right.y(), 20);
  EXPECT_EQ(row_middle_right.x() - corner.x(), 36);
  EXPECT_TRUE(filled_as(find("more", ids[0]), ui::ButtonVariant::Tonal));  // 0x282830 while open

  // "more" of another row moves the menu there.
  press("more", ids[1]);
  EXPECT_EQ(l.ui.account_menu, "main/" + ids[1]);
  EXPECT_EQ(find("account-menu", "main/" + ids[0]), nullptr);

  // On the lowest row the menu shifts up to end 8 px above the window's bottom.
  auto* list = find_as<QScrollArea>("accounts-list");
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  settle();
  press("more", ids.back());
  menu = find("account-menu", "main/" + ids.back());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->geometry().bottom() + 1, host_->height() - 8);

  // The same account in two rows: a shortcut row of b and its own row in main's section.
  l.current_list = b;
  l.search_input->set_value("player00");
  l.ui.account_menu.reset();
  redraw();
  ASSERT_NE(find("account-row", b + "/" + ids[0]), nullptr);
  ASSERT_NE(find("account-row", "main/" + ids[0]), nullptr);
  QList<QWidget*> mores = host_->findChildren<QWidget*>(QStringLiteral("more"));
  ASSERT_EQ(mores.size(), 2u);
  // The "more" of the row in main's section.
  QWidget* section_more = find("account-row", "main/" + ids[0])->findChild<QWidget*>(QStringLiteral("more"));
  ASSERT_NE(section_more, nullptr);
  QTest::mousePress(section_more, Qt::LeftButton);
  QTest::mouseRelease(section_more, Qt::LeftButton);
  settle();
  EXPECT_EQ(l.ui.account_menu, "main/" + ids[0]);
  EXPECT_EQ(find("account-menu", b + "/" + ids[0]), nullptr);
}

// An open account menu stays at its row while the list scrolls under it, and an open picker
// menu at its column while the editor's fields scroll; scrolling draws no new frame.
TEST_F(AccountsPageTest, OpenMenusStayAtTheirAnchorsWhileTheirAreaScrolls) {
  std::vector<std::string> ids;
  for (int i = 0; i < 14; ++i) ids.push_back(add(fmt::format("player{:02}", i), "2", "main", "raid"));
  for (int i = 0; i < 3; ++i) add_list(fmt::format("list {}", i));
  open(false, {860, 600});
  press("more", ids[3]);
  QWidget* row = find("account-row", "main/" + ids[3]);
  QWidget* menu = find("account-menu", "main/" + ids[3]);
  ASSERT_TRUE(row != nullptr && menu != nullptr && menu->isVisible());
  const auto below_row = [&] { return menu->geometry().top() - row->mapTo(host_.get(), QPoint(0, row->height() / 2)).y(); };
  EXPECT_EQ(below_row(), 20);
  QScrollBar* list = find_as<QScrollArea>("accounts-list")->verticalScrollBar();
  const int renders = renders_;
  for (int value : {40, 90, 10}) {
    list->setValue(value);
    EXPECT_EQ(below_row(), 20) << value;
  }
  EXPECT_EQ(renders_, renders);

  // A window so low that the editor's fields scroll.
  open(false, {860, 400});
  click("edit", ids[0]);
  press("form-list");
  QWidget* picker = find("form-list-menu");
  QWidget* column = find("list-column");
  ASSERT_TRUE(picker != nullptr && column != nullptr && picker->isVisible());
  const auto above_column_end = [&] {
    return column->mapTo(picker->parentWidget(), QPoint(0, column->height())).y() - (picker->geometry().bottom() + 1);
  };
  EXPECT_EQ(above_column_end(), 36);
  QScrollBar* fields = find_as<QScrollArea>("account-editor-fields")->verticalScrollBar();
  ASSERT_GT(fields->maximum(), 0);
  fields->setValue(fields->maximum());
  EXPECT_EQ(above_column_end(), 36);
}

TEST_F(AccountsPageTest, RowPickers) {
  const std::string a = add_list("a");
  const std::string b = add_list("b");
  const std::string hero = add("hero", "2", a);
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero, b));
  Launcher& l = open();
  l.current_list = a;
  redraw();
  press("more", hero);
  click("shortcuts", hero);
  EXPECT_EQ(l.ui.shortcut_editor, hero);
  EXPECT_EQ(text("shortcut-target", hero + "/main"), "+ Основной");
  EXPECT_EQ(text("shortcut-target", hero + "/" + b), "✓ b");
  click("shortcut-target", hero + "/" + b);
  EXPECT_EQ(notice(), "Ярлык убран из вкладки");
  EXPECT_EQ(text("shortcut-target", hero + "/" + b), "+ b");
  EXPECT_TRUE(on_disk().shortcuts[b].empty());
  click("shortcuts-done", hero);
  EXPECT_EQ(l.ui.shortcut_editor, std::nullopt);

  press("more", hero);
  click("move", hero);
  std::vector<std::string> options;
  for (auto* option : find("move-picker")->findChildren<ui::Box*>()) {
    if (!ui::accounts_view::named_key(option).isEmpty()) options.push_back(text_of(option));
  }
  EXPECT_EQ(options, (std::vector<std::string>{"Основной", "b", "Отмена"}));
  click("move-cancel", hero);
  EXPECT_EQ(find("move-picker"), nullptr);

  // A shortcut row never shows the move picker.
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero, b));
  l.accounts = on_disk();
  l.current_list = b;
  l.ui.move_picker = hero;
  redraw();
  EXPECT_NE(find("account-row", b + "/" + hero), nullptr);
  EXPECT_EQ(find("move-picker"), nullptr);
}

TEST_F(AccountsPageTest, EditorAndPromptDrawing) {
  const std::string b = add_list("b");
  const std::string hero = add("hero", "2", b);
  for (int i = 0; i < 8; ++i) add_list(fmt::format("list {}", i));
  Launcher& l = open(false, {860, 600});
  l.current_list = b;
  redraw();
  click("edit", hero);
  ASSERT_NE(find("account-editor"), nullptr);
  EXPECT_EQ(text("dialog-title"), "Редактировать аккаунт");
  // Fields keep 32 px in the small window.
  for (const auto& input : {l.login_input, l.password_input, l.comment_input}) EXPECT_EQ(field_of(input)->height(), 32);

  // Menus open upwards: 28 px rows, no taller than 168 px, ending 36 px above the column's end.
  press("form-list");
  QWidget* menu = find("form-list-menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->height(), 168);
  QWidget* list_column = find("list-column");
  const QPoint column_bottom = list_column->mapTo(menu->parentWidget(), QPoint(0, list_column->height()));
  EXPECT_EQ(menu->geometry().bottom() + 1, column_bottom.y() - 36);
  for (auto* option : menu->findChildren<QWidget*>(QStringLiteral("form-list-option"))) EXPECT_EQ(option->height(), 28);
  EXPECT_EQ(icons_of(find("form-list-option", b)), std::vector<std::string>{"check"});
  // The pickers exclude each other.
  press("form-server");
  EXPECT_FALSE(l.ui.list_picker_open);
  EXPECT_TRUE(l.ui.server_picker_open);
  EXPECT_EQ(find("form-list-menu"), nullptr);
  click("form-server-option", "0");
  EXPECT_FALSE(l.ui.server_picker_open);
  EXPECT_EQ(l.ui.form_server, 0u);

  // A list that is gone reads as the main list; an empty list name shows only the check.
  l.ui.form_list = "gone";
  redraw();
  EXPECT_EQ(text_of(find("form-list")->findChild<QLabel*>(QStringLiteral("picker-label"))), "Основной");
  l.accounts.tabs.push_back({"nameless", ""});
  l.ui.form_list = "nameless";
  l.ui.list_picker_open = true;
  redraw();
  QWidget* nameless = find("form-list-option", "nameless");
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->findChild<QLabel*>(QStringLiteral("option-name")), nullptr);
  EXPECT_EQ(icons_of(nameless), std::vector<std::string>{"check"});
  l.ui.list_picker_open = false;

  // An error line makes the form's fifth child.
  l.ui.editor_error = "Ошибка аккаунта: Логин занят";
  redraw();
  QWidget* form = find("account-editor-form");
  int blocks = 0;
  for (QObject* child : form->children()) blocks += qobject_cast<QWidget*>(child) != nullptr ? 1 : 0;
  EXPECT_EQ(blocks, 5);

  // With the prompt open too, the prompt lies above the editor; its backdrop takes clicks.
  l.ui.confirm_delete_account = hero;
  l.ui.help_dialog = true;
  redraw();
  QWidget* prompt = find("account-prompt");
  ASSERT_NE(prompt, nullptr);
  const QList<QObject*> stacking = host_->children();
  EXPECT_GT(stacking.indexOf(prompt), stacking.indexOf(find("account-editor")));
  EXPECT_EQ(QApplication::widgetAt(host_->mapToGlobal(QPoint(2, 2))), prompt);
  EXPECT_EQ(text_of(prompt->findChild<QLabel*>(QStringLiteral("prompt-question"))),
            "Удалить аккаунт «hero»? Это действие нельзя отменить.");
  EXPECT_EQ(text("account-prompt-cancel"), "Понятно");
  QTest::mouseClick(prompt, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
  settle();
  EXPECT_EQ(l.ui.confirm_delete_account, hero);
  EXPECT_FALSE(l.ui.editor_closed);
}

TEST_F(AccountsPageTest, PromptModesTextsAndBackdrop) {
  const std::string hero = add("hero");
  Launcher& l = open();
  struct Mode {
    std::function<void(UiState&)> set;
    std::string title_ru;
    std::string title_en;
    std::string confirm;
  };
  const Mode modes[] = {
      {[](UiState& ui) { ui.create_list_open = true; }, "Добавить новый список", "Add a new list", "create-tab-confirm"},
      {[&](UiState& ui) { ui.confirm_delete_account = hero; }, "Удалить аккаунт?", "Delete account?",
       "delete-account-confirm"},
      {[](UiState& ui) { ui.confirm_delete_list = "main"; }, "Удалить список?", "Delete list?", "remove-tab-confirm"},
      {[](UiState& ui) { ui.default_server_dialog = true; }, "Сервер по умолчанию", "Default server", ""},
      {[](UiState& ui) { ui.help_dialog = true; }, "Управление аккаунтами", "Manage accounts", ""},
  };
  // Each mode wins over every mode below it.
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    l.ui.close_all_overlays();
    for (std::size_t j = i; j < std::size(modes); ++j) modes[j].set(l.ui);
    for (bool en : {false, true}) {
      l.language = en ? Language::English : Language::Russian;
      redraw();
      EXPECT_EQ(text("dialog-title"), en ? modes[i].title_en : modes[i].title_ru);
      EXPECT_EQ(text("account-prompt-cancel"), en ? "Got it" : "Понятно");
      if (!modes[i].confirm.empty()) {
        EXPECT_NE(find(modes[i].confirm.c_str()), nullptr);
      }
    }
  }
  l.language = Language::English;
  l.ui.close_all_overlays();
  l.ui.confirm_delete_account = hero;
  redraw();
  EXPECT_EQ(text("prompt-question"), "Delete the account \u201chero\u201d? This cannot be undone.");
  EXPECT_EQ(text("account-prompt-cancel"), "Cancel");
  EXPECT_EQ(find_as<ui::accounts_view::Backdrop>("account-prompt")->fill(), QColor(0x05, 0x06, 0x08, 0xB8));
  // The editor keeps the main window's modal layer.
  l.open_new_account_editor();
  redraw();
  EXPECT_EQ(find_as<ui::ModalBackdrop>("account-editor")->fill(), QColor(0x09, 0x09, 0x0B, 0xE6));
  l.ui.close_editor();
  l.ui.close_all_overlays();
  l.ui.confirm_delete_list = "main";
  l.language = Language::Russian;
  redraw();
  EXPECT_EQ(text("prompt-question"),
            "Удалить список «Основной»? Аккаунты сохранятся в основном списке, ярлыки этого списка исчезнут.");

  // The help block in both languages.
  l.ui.close_all_overlays();
  l.ui.help_dialog = true;
  for (bool en : {false, true}) {
    l.language = en ? Language::English : Language::Russian;
    redraw();
    std::vector<std::string> titles, hints;
    for (auto* label : find("accounts-help")->findChildren<QLabel*>(QStringLiteral("help-title"))) titles.push_back(text_of(label));
    for (auto* label : find("accounts-help")->findChildren<QLabel*>(QStringLiteral("help-key-text"))) hints.push_back(text_of(label));
    const std::vector<std::string> expected =
        en ? std::vector<std::string>{"Launch game", "Add to favorites", "Assign shortcut", "Edit", "More actions"}
           : std::vector<std::string>{"Запустить игру", "В избранное", "Назначить клавишу", "Редактировать",
                                      "Другие действия"};
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(hints, (std::vector<std::string>{"Ctrl+F", "Esc"}));
    std::vector<std::string> texts;
    for (const char* name : {"help-text", "help-hint"}) {
      for (auto* label : find("accounts-help")->findChildren<QLabel*>(QString::fromLatin1(name))) {
        texts.push_back(text_of(label));
      }
    }
    const std::vector<std::string> expected_texts =
        en ? std::vector<std::string>{"Launches the game with this account after checking files.",
                                      "Quick access from the account list and system tray.",
                                      "Click Shortcut, then press the key combination.",
                                      "Change the login, password, comment or server.",
                                      "Move, manage shortcuts or delete. Removing a shortcut keeps the account.",
                                      "Search unless the shortcut is already assigned", "Close window"}
           : std::vector<std::string>{"Запускает игру с этим аккаунтом после проверки файлов.",
                                      "Быстрый доступ из списка аккаунтов и меню трея.",
                                      "Нажмите «Бинд», затем нужное сочетание.",
                                      "Изменить логин, пароль, комментарий или сервер.",
                                      "Перенос, ярлыки и удаление. При удалении ярлыка аккаунт сохраняется.",
                                      "Поиск, если клавиши свободны", "Закрыть окно"};
    EXPECT_EQ(texts, expected_texts);
  }
}

TEST_F(AccountsPageTest, OverlayOpenersTabsAndMenuItems) {
  const std::string b = add_list("b");
  const std::string hero = add("hero");
  ASSERT_TRUE(accounts::bind_key_combo(store_dir(), hero, "q"));
  Launcher& l = open();
  l.search_input->set_value("he");
  redraw();

  // Every opener closes the other overlays but never the editor.
  struct Opener {
    const char* id;
    std::string key;
    std::function<bool(const UiState&)> opened;
  };
  const Opener openers[] = {
      {"accounts-info", "", [](const UiState& ui) { return ui.help_dialog; }},
      {"add-list", "", [](const UiState& ui) { return ui.create_list_open; }},
      {"default-account-server", "", [](const UiState& ui) { return ui.default_server_dialog; }},
      {"remove-tab", b, [&](const UiState& ui) { return ui.confirm_delete_list == b; }},
  };
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.id);
    l.ui.close_all_overlays();
    l.ui.shortcut_editor = hero;
    redraw();
    click(opener.id, opener.key);
    EXPECT_TRUE(opener.opened(l.ui));
    EXPECT_EQ(l.ui.shortcut_editor, std::nullopt);
    l.ui.close_all_overlays();
  }
  EXPECT_TRUE(filled_as(find("default-account-server"), ui::ButtonVariant::Secondary));

  // With the editor open an opener keeps it.
  click("new-account");
  EXPECT_FALSE(l.ui.editor_closed);
  l.ui.help_dialog = true;
  l.ui.close_all_overlays();
  EXPECT_FALSE(l.ui.editor_closed);
  click("editor-close");
  EXPECT_TRUE(l.ui.editor_closed);

  // A tab click switches the list, closes the overlays and keeps the search.
  l.ui.move_picker = hero;
  redraw();
  click("account-tab", b);
  EXPECT_EQ(l.current_list, b);
  EXPECT_EQ(l.ui.move_picker, std::nullopt);
  EXPECT_EQ(l.search_input->value(), "he");
  EXPECT_EQ(field_of(l.search_input)->text(), "he");
  click("account-tab", "main");
  l.search_input->clear();
  redraw();

  // "use" and "unbind" close only the menu.
  press("more", hero);
  click("use", hero);
  EXPECT_EQ(l.ui.account_menu, std::nullopt);
  EXPECT_EQ(notice(), "Выбран аккаунт hero");
  press("more", hero);
  click("unbind", hero);
  EXPECT_EQ(notice(), "Привязка клавиш удалена");
  EXPECT_TRUE(on_disk().keybinds.empty());
  EXPECT_EQ(text("bind", hero), "Бинд");

  // Favourite, then delete through the prompt (the store read back each time).
  click("favorite", hero);
  EXPECT_TRUE(on_disk().accounts.at(0).favorite);
  press("more", hero);
  click("delete", hero);
  EXPECT_EQ(l.ui.confirm_delete_account, hero);
  // The account is already gone on disk: the prompt still closes.
  ASSERT_TRUE(accounts::remove_account(store_dir(), hero));
  click("delete-account-confirm");
  EXPECT_EQ(l.ui.confirm_delete_account, std::nullopt);
  EXPECT_EQ(find("account-prompt"), nullptr);
}

TEST_F(AccountsPageTest, ListsShortcutsMovesAndTheDefaultServer) {
  const std::string b = add_list("b");
  const std::string hero = add("hero", "2", b, "raid");
  const std::string mage = add("mage", "2", "main", "raid");
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero, "main"));
  Launcher& l = open();

  // "delete" on a shortcut row removes the shortcut without a prompt.
  press("more", hero);
  click("delete", hero);
  EXPECT_EQ(notice(), "Ярлык убран из вкладки");
  EXPECT_FALSE(l.ui.confirm_delete_account);
  EXPECT_TRUE(on_disk().shortcuts["main"].empty());

  // A move from a search section to the list on screen.
  l.search_input->set_value("raid");
  redraw();
  ASSERT_NE(find("account-row", b + "/" + hero), nullptr);
  press("more", hero);
  click("move", hero);
  click("move-target", hero + "/main");
  EXPECT_EQ(notice(), "Аккаунт hero перенесён");
  EXPECT_EQ(l.ui.move_picker, std::nullopt);
  EXPECT_EQ(on_disk().accounts.at(0).tab_id + on_disk().accounts.at(1).tab_id, "mainmain");

  // The move picker closes even when the move fails.
  ASSERT_TRUE(accounts::delete_tab(store_dir(), b));
  l.ui.move_picker = mage;
  redraw();
  click("move-target", mage + "/" + b);
  EXPECT_EQ(l.ui.move_picker, std::nullopt);
  EXPECT_NE(notice().find("Вкладка не найдена"), std::string::npos) << notice();

  // A list already deleted on disk: the prompt stays and says why.
  l.ui.confirm_delete_list = b;
  redraw();
  click("remove-tab-confirm");
  EXPECT_EQ(notice(), "Изменения не сохранены: Вкладка не найдена");
  EXPECT_EQ(l.ui.confirm_delete_list, b);
  EXPECT_NE(find("account-prompt"), nullptr);
  click("account-prompt-cancel");
  EXPECT_EQ(l.ui.confirm_delete_list, std::nullopt);

  // Creating a list through its dialog, with Enter.
  click("add-list");
  ASSERT_TRUE(field_of(l.list_name_input)->hasFocus());
  QTest::keyClicks(field_of(l.list_name_input), "alts");
  key(Qt::Key_Return);
  EXPECT_EQ(notice(), "Вкладка alts");
  EXPECT_EQ(on_disk().tabs.back().name, "alts");
  EXPECT_FALSE(l.ui.create_list_open);

  // Choosing the current default server writes the store again.
  click("default-account-server");
  click("default-server-option", "0");
  EXPECT_EQ(notice(), "Сервер по умолчанию сохранён");
  EXPECT_FALSE(l.ui.default_server_dialog);
  EXPECT_EQ(on_disk().default_server, "2");
}

TEST_F(AccountsPageTest, EditorFillsSavesAndEnterRules) {
  const std::string hero = add("hero", "2", "main", "raid", "s3cret-pass");
  Launcher& l = open();
  click("edit", hero);
  EXPECT_EQ(field_of(l.login_input)->text(), "hero");
  EXPECT_EQ(field_of(l.comment_input)->text(), "raid");
  ui::AccountField* password = field_of(l.password_input);
  EXPECT_TRUE(password->hasFocus());
  EXPECT_TRUE(password->focused_look());
  EXPECT_FALSE(field_of(l.login_input)->focused_look());

  // The password is masked: never shown in clear, never copied or cut.
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_NE(password->displayText().toStdString(), "s3cret-pass");
  QApplication::clipboard()->setText(QStringLiteral("before"));
  password->selectAll();
  QTest::keyClick(password, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  QTest::keyClick(password, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  click("editor-close");
  click("edit", hero);
  password = field_of(l.password_input);
  ASSERT_TRUE(password->hasFocus());
  EXPECT_EQ(password->text().toStdString(), "s3cret-pass");
  QTest::keyClick(password, Qt::Key_End);
  QTest::keyClicks(password, "!");
  EXPECT_EQ(l.password_input->value(), "s3cret-pass!");
  EXPECT_NE(password->displayText().toStdString(), "s3cret-pass!");

  // Enter does nothing with the server picker open, nor with Ctrl; it saves otherwise.
  l.ui.server_picker_open = true;
  redraw();
  password->setFocus();
  key(Qt::Key_Return);
  EXPECT_FALSE(l.ui.editor_closed);
  l.ui.server_picker_open = false;
  // Nor with a prompt over the editor.
  l.ui.help_dialog = true;
  redraw();
  password->setFocus();
  key(Qt::Key_Return);
  EXPECT_FALSE(l.ui.editor_closed);
  l.ui.help_dialog = false;
  redraw();
  password->setFocus();
  key(Qt::Key_Return, Qt::ControlModifier);
  EXPECT_FALSE(l.ui.editor_closed);
  key(Qt::Key_Return);
  EXPECT_TRUE(l.ui.editor_closed);
  EXPECT_EQ(notice(), "Аккаунт сохранён");
  EXPECT_EQ(on_disk().accounts.at(0).password, "s3cret-pass!");

  // Saving an edit without touching the password keeps it.
  click("edit", hero);
  click("remember");
  EXPECT_EQ(on_disk().accounts.at(0).password, "s3cret-pass!");

  // Enter in the search does nothing; the focus look is right on reopening.
  click_into(field_of(l.search_input));
  key(Qt::Key_Return);
  EXPECT_TRUE(l.ui.editor_closed);
  click("edit", hero);
  EXPECT_TRUE(field_of(l.password_input)->focused_look());
  const QImage shot = field_of(l.password_input)->grab().toImage();
  EXPECT_TRUE(mirval::test::near(mirval::test::pixel(shot, 4, 16), QColor(0x39, 0x39, 0x43)));
}

// A new list's tab is scrolled into the strip's view; deleting the current list brings the
// strip back to the main list's tab.
TEST_F(AccountsPageTest, ANewListsTabIsBroughtIntoViewAndTheMainOneAfterTheCurrentGoes) {
  Launcher& l = open();
  host_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get(), mirval::test::kEventLimitMs));
  for (int i = 0; i < 14; ++i) add_list(fmt::format("Список номер {}", i));
  l.accounts = on_disk();
  redraw();
  ASSERT_TRUE(l.ui.tabs_overflow);
  auto* area = find_as<QScrollArea>("account-tabs-scroll");
  ASSERT_NE(area, nullptr);
  // The tab's button and, for a list of the player's, its "×" lie inside the strip's view.
  auto in_view = [&](const std::string& id) {
    area = find_as<QScrollArea>("account-tabs-scroll");
    QWidget* tab = find("account-tab", id);
    if (area == nullptr || tab == nullptr) return false;
    for (const QWidget* part : {tab, find("remove-tab", id)}) {
      if (part == nullptr) continue;
      const QRect shown(part->mapTo(area->viewport(), QPoint(0, 0)), part->size());
      if (!area->viewport()->rect().contains(shown)) return false;
    }
    return true;
  };
  ASSERT_TRUE(in_view(std::string(accounts::kMainTabId)));

  l.ui.create_list_open = true;
  l.list_name_input->set_value("fresh");
  l.create_list();
  settle();
  ASSERT_EQ(on_disk().tabs.back().name, "fresh");
  const std::string created = on_disk().tabs.back().id;
  EXPECT_EQ(l.current_list, created);
  EXPECT_TRUE(in_view(created));
  EXPECT_FALSE(in_view(std::string(accounts::kMainTabId)));

  click("remove-tab", created);
  click("remove-tab-confirm");
  EXPECT_EQ(l.current_list, std::string(accounts::kMainTabId));
  EXPECT_TRUE(in_view(std::string(accounts::kMainTabId)));
}

// A list longer than its area scrolls under a bar that lies over the rows' right padding: the
// rows stay as wide as the column header and their actions stay under its "Действия".
TEST_F(AccountsPageTest, RowsLineUpWithTheColumnHeaderWhileTheListScrolls) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(add(fmt::format("player{:02}", i)));
  for (const QSize size : {QSize(1050, 700), QSize(860, 600)}) {
    SCOPED_TRACE(size.width());
    open(false, size);
    auto* list = find_as<QScrollArea>("accounts-list");
    ASSERT_NE(list, nullptr);
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    settle();
    EXPECT_TRUE(bar->isVisible());
    const QWidget* header = find("accounts-columns");
    ASSERT_NE(header, nullptr);
    auto in_host = [&](const QWidget* w) { return QRect(w->mapTo(host_.get(), QPoint(0, 0)), w->size()); };
    const QRect header_box = in_host(header);
    // The header's last column is the actions' heading.
    const QWidget* actions_heading = header->layout()->itemAt(header->layout()->count() - 1)->widget();
    for (const std::string& id : {ids.front(), ids.back()}) {
      const QWidget* row = find("account-row", "main/" + id);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(in_host(row).left(), header_box.left()) << id;
      EXPECT_EQ(in_host(row).right(), header_box.right()) << id;
      const QWidget* actions = row->findChild<QWidget*>(QStringLiteral("account-actions"));
      ASSERT_NE(actions, nullptr);
      EXPECT_EQ(in_host(actions).right(), in_host(actions_heading).right()) << id;
    }
    // The bar lies within the rows' right padding, clear of the actions.
    const QRect bar_box = in_host(bar);
    const QWidget* last_actions = find("account-row", "main/" + ids.back())->findChild<QWidget*>(QStringLiteral("account-actions"));
    EXPECT_GT(bar_box.left(), in_host(last_actions).right());
    EXPECT_LE(bar_box.right(), header_box.right());
  }
}

// The player's selection in an input survives the redraws that typing and the model ask for.
TEST_F(AccountsPageTest, ASelectionInAnInputSurvivesARedraw) {
  Launcher& l = open();
  host_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get(), mirval::test::kEventLimitMs));
  struct Case {
    const char* name;
    std::shared_ptr<TextInput> input;
    const char* opener;  // what shows the input
  };
  const Case cases[] = {
      {"search", l.search_input, nullptr},
      {"editor login", l.login_input, "new-account"},
      {"list name", l.list_name_input, "add-list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opener != nullptr) click(c.opener);
    ui::AccountField* field = field_of(c.input);
    ASSERT_NE(field, nullptr);
    click_into(field);
    QTest::keyClicks(field, "heroic");
    settle();
    field = field_of(c.input);
    ASSERT_TRUE(field->hasFocus());
    field->setSelection(4, -3);  // "ero", made backwards: the caret at 1
    redraw();
    field = field_of(c.input);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->selectedText(), QStringLiteral("ero"));
    EXPECT_EQ(field->cursorPosition(), 1);
    if (c.opener != nullptr) key(Qt::Key_Escape);  // closes the dialog
  }
}

// An ordinary mouse wheel turns vertically: over an overflowing tab strip it moves the strip
// sideways (down to the right, up back to the left); over a strip that fits it moves nothing.
TEST_F(AccountsPageTest, AVerticalWheelScrollsTheTabStrip) {
  for (int i = 0; i < 16; ++i) add_list(fmt::format("Список номер {}", i));
  Launcher& l = open();
  ASSERT_TRUE(l.ui.tabs_overflow);
  // The turn reaches the strip's view where no tab takes it (a tab ignores the wheel).
  auto wheel = [&](int dy) {
    auto* area = find_as<QScrollArea>("account-tabs-scroll");
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return -1;
    QWidget* view = area->viewport();
    const QPointF at(10, view->height() / 2.0);
    QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &event);
    return area->horizontalScrollBar()->value();
  };
  EXPECT_EQ(wheel(0), 0);
  const int moved = wheel(-120);
  EXPECT_GT(moved, 0);
  EXPECT_GT(wheel(-120), moved);
  redraw();  // the position survives the next frame
  EXPECT_GT(find_as<QScrollArea>("account-tabs-scroll")->horizontalScrollBar()->value(), moved);
  EXPECT_EQ(wheel(240), 0);
}

// Once the strip has shown the tab the model asked for, it is the player's: over both roads
// that ask (a list created, the current list deleted), a wheel away and a click on an older
// tab show that list, with its tab in view and underlined, and the strip stays where the
// player left it through later renders.
TEST_F(AccountsPageTest, TheStripStaysWhereThePlayerLeavesItAfterARequestedTab) {
  for (const TabRequest road : {TabRequest::ListCreated, TabRequest::CurrentListDeleted}) {
    SCOPED_TRACE(road == TabRequest::ListCreated ? "a list created" : "the current list deleted");
    std::filesystem::remove_all(store_dir());
    std::vector<std::string> lists = add_many_lists(store_dir());
    lists.insert(lists.begin(), std::string(accounts::kMainTabId));
    Launcher& l = open();
    host_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get(), mirval::test::kEventLimitMs));
    walk_tab_strip_road({host_.get(), l, [this] { settle(); }, [this] { redraw(); }}, road, lists);
  }
}

// A row the list has not measured stands at the height of its shape's last measured row; one
// that turns out taller when it comes into the band above the view (a row with its shortcut
// panel open, never drawn before) moves the view with it, so that what the player sees moves
// exactly as far as the player scrolls.
TEST_F(AccountsPageTest, ARowMeasuredAboveTheViewMovesNothingThePlayerSees) {
  for (int i = 0; i < 3; ++i) add_list(fmt::format("list {}", i));
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) ids.push_back(add(fmt::format("player{:02}", i)));
  Launcher& l = open(false, {1050, 600});
  QScrollArea* area = find_as<QScrollArea>("accounts-list");
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  const std::string opened = ids[10];
  ASSERT_EQ(find("account-row", "main/" + opened), nullptr) << "the row is expected far above the view";
  l.ui.shortcut_editor = opened;
  redraw();
  // A row whose top lies in the view, and where it stands there.
  const auto in_view = [&]() -> std::pair<std::string, int> {
    for (const std::string& id : ids) {
      const QWidget* row = find("account-row", "main/" + id);
      if (row == nullptr) continue;
      const int top = row->mapTo(area->viewport(), QPoint(0, 0)).y();
      if (top >= 0 && top < area->viewport()->height()) return {id, top};
    }
    return {};
  };
  bool drawn = false;
  while (bar->value() > 0 && !drawn) {
    const auto [id, before] = in_view();
    ASSERT_FALSE(id.empty());
    const int step = std::min(120, bar->value());
    bar->setValue(bar->value() - step);
    settle();
    const QWidget* row = find("account-row", "main/" + id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->mapTo(area->viewport(), QPoint(0, 0)).y(), before + step) << id;
    drawn = find("shortcut-editor") != nullptr;
  }
  ASSERT_TRUE(drawn);
  // The panel's row is taller than a plain row: its estimate was wrong, and was corrected.
  EXPECT_GT(find("account-row", "main/" + opened)->height(), find("account-row", "main/" + ids[11])->height());
}

// The list and the tab strip stand where the player left them: a resize of the window (which
// settles the page's overlays again) and a render keep the place the wheel gave them, also
// when the turn arrives between a render and its settling.
TEST_F(AccountsPageTest, TheListAndTheStripStayWhereThePlayerLeftThem) {
  for (int i = 0; i < 16; ++i) add_list(fmt::format("Список номер {}", i));
  for (int i = 0; i < 80; ++i) add(fmt::format("player{:02}", i));
  Launcher& l = open(false, {1050, 600});
  ASSERT_TRUE(l.ui.tabs_overflow);
  const auto turn = [&](const char* area_name, int dy, bool posted) {
    auto* area = find_as<QScrollArea>(area_name);
    ASSERT_NE(area, nullptr) << area_name;
    QWidget* view = area->viewport();
    const QPointF at(10, view->height() / 2.0);
    auto* event = new QWheelEvent(at, view->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
    if (posted) {
      QCoreApplication::postEvent(view, event);
    } else {
      QApplication::sendEvent(view, event);
      delete event;
    }
  };
  const auto list_at = [&] { return find_as<QScrollArea>("accounts-list")->verticalScrollBar()->value(); };
  const auto strip_at = [&] { return find_as<QScrollArea>("account-tabs-scroll")->horizontalScrollBar()->value(); };
  struct Move {
    const char* name;
    std::function<void()> after;
  };
  const std::vector<Move> moves = {
      {"a smaller window", [&] { host_->resize(980, 560); }},
      {"a larger window", [&] { host_->resize(1100, 640); }},
      {"a render", [&] { redraw(); }},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    turn("accounts-list", -240, false);
    turn("account-tabs-scroll", -120, false);
    settle();
    const int list = list_at();
    const int strip = strip_at();
    ASSERT_GT(list, 0);
    ASSERT_GT(strip, 0);
    move.after();
    settle();
    EXPECT_EQ(list_at(), list);
    EXPECT_EQ(strip_at(), strip);
  }
  // A turn waiting in the queue while a render runs lands after it and stays.
  const int before = list_at();
  turn("accounts-list", -240, true);
  page_->render(l);
  settle();
  EXPECT_GT(list_at(), before);
}

}  // namespace
}  // namespace mirval::app::test
