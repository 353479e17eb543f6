#pragma once

// The accounts page's tab strip after the model asked it to show a tab (a list created, the
// current list deleted): the strip is the player's again. Walked the same way over the page
// alone and over the real main window: real wheel turns over the strip, real clicks on its
// tabs, redraws after them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/model/launcher.h"
#include "app/ui/kit/box.h"
#include "app/ui/theme.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "core/accounts/account_operations.h"

namespace mirval::app::test {

enum class TabRequest { ListCreated, CurrentListDeleted };

struct TabStripWindow {
  const QWidget* root;
  Launcher& launcher;
  std::function<void()> settle;
  // Asks the window for a render and lets it run.
  std::function<void()> redraw;
};

inline QScrollArea* tab_strip_area(const QWidget* root) {
  return root->findChild<QScrollArea*>(QStringLiteral("account-tabs-scroll"));
}

// The tab's button and, for a list of the player's, its "×" lie inside the strip's view.
inline bool tab_in_view(const QWidget* root, const std::string& id) {
  QScrollArea* area = tab_strip_area(root);
  QWidget* tab = ui::accounts_view::find_named(root, QStringLiteral("account-tab"), id);
  if (area == nullptr || tab == nullptr || !tab->isVisible()) return false;
  for (const QWidget* part : {tab, ui::accounts_view::find_named(root, QStringLiteral("remove-tab"), id)}) {
    if (part == nullptr) continue;
    const QRect shown(part->mapTo(area->viewport(), QPoint(0, 0)), part->size());
    if (!area->viewport()->rect().contains(shown)) return false;
  }
  return true;
}

// The tab carries the underline of the list on screen.
inline bool tab_underlined(const QWidget* root, const std::string& id) {
  auto* tab = dynamic_cast<ui::Box*>(ui::accounts_view::find_named(root, QStringLiteral("account-tab"), id));
  return tab != nullptr && tab->box_style().border_bottom_only && tab->box_style().border == ui::color::kText;
}

// Twenty lists of the player's beside the main one: far more than the strip shows at once.
inline std::vector<std::string> add_many_lists(const std::filesystem::path& store) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto saved = accounts::add_tab(store, fmt::format("Список номер {}", i));
    EXPECT_TRUE(saved) << saved.error();
    if (saved) ids.push_back(saved->tabs.back().id);
  }
  return ids;
}

// `lists` are the store's lists as they stand, the main one first; the page is on screen.
inline void walk_tab_strip_road(TabStripWindow w, TabRequest road, const std::vector<std::string>& lists) {
  Launcher& l = w.launcher;
  ASSERT_TRUE(l.ui.tabs_overflow);
  std::string requested;
  if (road == TabRequest::ListCreated) {
    l.ui.create_list_open = true;
    l.list_name_input->set_value("Новый список");
    l.create_list();
    w.settle();
    requested = l.current_list;
    ASSERT_NE(requested, lists.back());
  } else {
    // The last list is on screen, with its tab in view, when the player deletes it.
    l.current_list = lists.back();
    l.accounts_scroll->scroll_to_item(lists.size() - 1);
    w.redraw();
    ASSERT_TRUE(tab_in_view(w.root, lists.back()));
    l.ui.confirm_delete_list = lists.back();
    w.redraw();
    QWidget* confirm = w.root->findChild<QWidget*>(QStringLiteral("remove-tab-confirm"));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton, Qt::NoModifier, confirm->rect().center());
    w.settle();
    requested = std::string(accounts::kMainTabId);
    ASSERT_EQ(l.current_list, requested);
  }
  ASSERT_TRUE(tab_in_view(w.root, requested));
  ASSERT_TRUE(tab_underlined(w.root, requested));

  // Twice: the player wheels the strip away from the tab it was asked to show and clicks a
  // tab that the wheel brought into view.
  const int away = road == TabRequest::ListCreated ? 120 : -120;  // back to the left, on to the right
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    QScrollArea* area = tab_strip_area(w.root);
    ASSERT_NE(area, nullptr);
    const int before = area->horizontalScrollBar()->value();
    for (int notch = 0; notch < 4; ++notch) {
      QWidget* view = tab_strip_area(w.root)->viewport();
      const QPointF at(10, view->height() / 2.0);
      QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, away), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(view, &wheel);
    }
    w.settle();
    const int left_at = tab_strip_area(w.root)->horizontalScrollBar()->value();
    ASSERT_NE(left_at, before) << "the wheel did not move the strip";
    ASSERT_FALSE(tab_in_view(w.root, requested));

    std::string clicked;
    for (const std::string& id : lists) {
      if (id != l.current_list && id != requested && tab_in_view(w.root, id)) clicked = id;
    }
    ASSERT_FALSE(clicked.empty()) << "no older tab in view";
    QWidget* tab = ui::accounts_view::find_named(w.root, QStringLiteral("account-tab"), clicked);
    QTest::mouseClick(tab, Qt::LeftButton, Qt::NoModifier, tab->rect().center());
    w.settle();
    for (int render = 0; render < 3; ++render) {
      SCOPED_TRACE(render);
      EXPECT_EQ(l.current_list, clicked);
      EXPECT_TRUE(tab_in_view(w.root, clicked));
      EXPECT_TRUE(tab_underlined(w.root, clicked));
      EXPECT_EQ(tab_strip_area(w.root)->horizontalScrollBar()->value(), left_at);
      w.redraw();
    }
  }
}

}  // namespace mirval::app::test
