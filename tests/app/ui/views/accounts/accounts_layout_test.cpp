// The layout self-check on the accounts page and its dialogs: attached only while the view
// state asks for it, to the elements whose layout the page promises, and holding on the real
// layout in both window sizes (a broken promise would end this test program with 101).

#include <fmt/format.h>

#include "accounts_fixture.h"
#include "app/ui/layout_check/attach.h"

namespace mirval::app::test {
namespace {

using ui::layout_check::run_layout_check;

TEST_F(AccountsPageTest, LayoutChecksAttachOnlyInTheCheckModeAndHold) {
  add_list("b");
  for (int i = 0; i < 12; ++i) add(fmt::format("player{:02}", i), "2", "main", "raid");
  for (const QSize size : {QSize(1050, 700), QSize(860, 600)}) {
    SCOPED_TRACE(size.width());
    Launcher& l = open(false, size);
    // The page sits where the window frame puts it: under the 56 px header, 23 px above the bottom.
    host_->layout()->setContentsMargins(16, 56, 16, 23);
    redraw();
    const char* const page_elements[] = {"accounts-page-content", "accounts-toolbar", "creation-group",
                                         "accounts-table-area", "account-actions"};
    for (const char* name : page_elements) EXPECT_FALSE(run_layout_check(find(name))) << name;

    l.ui.check_layout = true;
    redraw();
    for (const char* name : page_elements) EXPECT_TRUE(run_layout_check(find(name))) << name;
    for (QWidget* actions : host_->findChildren<QWidget*>(QStringLiteral("account-actions"))) {
      EXPECT_TRUE(run_layout_check(actions));
    }

    // The editor with each menu open, then with an error line; the create-list prompt.
    struct Scene {
      std::function<void(Launcher&)> set_up;
      std::vector<const char*> elements;
    };
    const Scene scenes[] = {
        {[](Launcher& s) { s.ui.list_picker_open = true; },
         {"account-editor-form", "account-editor-pickers", "account-editor-footer", "list-column", "server-column",
          "form-list-menu"}},
        {[](Launcher& s) { s.ui.server_picker_open = true; }, {"form-server-menu"}},
        {[](Launcher& s) { s.ui.editor_error = "Ошибка аккаунта: Логин занят"; }, {"account-editor-form"}},
        {[](Launcher& s) { s.ui.create_list_open = true; }, {"field-block"}},
    };
    for (const Scene& scene : scenes) {
      l.ui.close_all_overlays();
      l.open_new_account_editor();
      scene.set_up(l);
      redraw();
      for (const char* name : scene.elements) {
        QWidget* element = find(name);
        ASSERT_NE(element, nullptr) << name;
        EXPECT_TRUE(element->isVisible()) << name;
        EXPECT_TRUE(run_layout_check(element)) << name;
      }
      for (QWidget* block : host_->findChildren<QWidget*>(QStringLiteral("field-block"))) {
        EXPECT_TRUE(run_layout_check(block));
      }
    }
    // The next size gets a window of its own.
    close_page();
  }
}

// Whether some pixel of the widget, as painted, has the colour (text is drawn antialiased,
// so its full colour shows only in the stems of the letters).
bool paints(QWidget* widget, const QColor& colour) {
  const QImage shot = widget->grab().toImage();
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (mirval::test::near(mirval::test::pixel(shot, x, y), colour, 3)) return true;
    }
  }
  return false;
}

TEST_F(AccountsPageTest, TextsKeepTheirColours) {
  const std::string hero = add("hero");
  Launcher& l = open();
  l.hotkey_capture = hero;
  redraw();
  EXPECT_TRUE(paints(find("capture-banner"), QColor(0xFD, 0xA4, 0xAF)));
  EXPECT_TRUE(paints(find("accounts-counts"), QColor(0xB7, 0xB7, 0xC2)));
  EXPECT_FALSE(paints(find("accounts-counts"), QColor(0xFA, 0xFA, 0xFA)));
  l.hotkey_capture.reset();
  l.open_new_account_editor();
  l.ui.editor_error = "Ошибка аккаунта: Логин занят";
  redraw();
  EXPECT_TRUE(paints(find("editor-error"), QColor(0xFD, 0xA4, 0xAF)));
}

// The move picker and the shortcut editor wrap their options inside the list's width: every
// option and the closing button lie within their panel and the list's viewport at every window
// size, the list
// does not scroll sideways, and the rows keep their actions under the "Действия" header.
TEST_F(AccountsPageTest, RowPickersWrapInsideTheList) {
  const std::string hero = add("hero");
  add("mage");
  int made = 1;  // the main list
  for (const int lists : {3, 10, 17}) {
    for (const int name_length : {7, 24}) {
      while (made < lists) {
        add_list(fmt::format("{:c}{}", 'a' + made % 26, std::string(static_cast<std::size_t>(name_length - 1), 'x')));
        ++made;
      }
      for (const QSize size : {QSize(860, 600), QSize(1050, 700)}) {
        for (const bool move : {true, false}) {
          SCOPED_TRACE(fmt::format("{} lists, names of {}, {}x{}, {}", lists, name_length, size.width(),
                                   size.height(), move ? "move picker" : "shortcut editor"));
          Launcher& l = open(false, size);
          if (move) {
            l.ui.move_picker = hero;
          } else {
            l.ui.shortcut_editor = hero;
          }
          redraw();
          auto* area = find_as<QScrollArea>("accounts-list");
          ASSERT_NE(area, nullptr);
          const QRect viewport(area->viewport()->mapToGlobal(QPoint(0, 0)), area->viewport()->size());
          EXPECT_LE(area->widget()->width(), viewport.width());
          EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
          std::vector<QWidget*> items;
          for (const auto& tab : l.accounts.tabs) {
            if (tab.id == "main") continue;
            items.push_back(find(move ? "move-target" : "shortcut-target", hero + "/" + tab.id));
          }
          items.push_back(find(move ? "move-cancel" : "shortcuts-done", hero));
          QWidget* panel = find(move ? "move-picker" : "shortcut-editor");
          ASSERT_NE(panel, nullptr);
          const QRect panel_rect(panel->mapToGlobal(QPoint(0, 0)), panel->size());
          for (QWidget* item : items) {
            ASSERT_NE(item, nullptr);
            const QRect r(item->mapToGlobal(QPoint(0, 0)), item->size());
            EXPECT_TRUE(panel_rect.contains(r)) << text_of(item);
            EXPECT_GE(r.left(), viewport.left()) << text_of(item);
            EXPECT_LE(r.right(), viewport.right()) << text_of(item);
          }
          auto* header = dynamic_cast<ui::Box*>(find("accounts-columns"));
          ASSERT_NE(header, nullptr);
          QWidget* actions_header = header->row()->itemAt(header->row()->count() - 1)->widget();
          ASSERT_NE(actions_header, nullptr);
          const int header_x = actions_header->mapToGlobal(QPoint(0, 0)).x();
          for (QWidget* actions : host_->findChildren<QWidget*>(QStringLiteral("account-actions"))) {
            EXPECT_EQ(actions->mapToGlobal(QPoint(0, 0)).x(), header_x);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirval::app::test
