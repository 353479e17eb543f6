#pragma once

// The account editor, the accounts prompt in its five modes and the help block, drawn over
// the whole window that holds the accounts page.

#include <QWidget>

#include "app/ui/views/accounts/accounts_parts.h"

namespace mirval::ui {
class AccountField;
}

namespace mirval::ui::accounts_view {

// The persistent inputs the dialogs place (they are taken back before a dialog is dropped).
struct DialogFields {
  AccountField* login;
  AccountField* password;
  AccountField* comment;
  AccountField* list_name;
};

// A full-window backdrop that takes every pointer event over its area and centres its card.
class Backdrop : public QWidget {
 public:
  Backdrop(const QString& id, QColor fill, double max_height, QWidget* host);
  QWidget* card() const { return card_; }
  QColor fill() const { return fill_; }
  void set_card(QWidget* card);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fit();
  QColor fill_;
  double max_height_;
  QWidget* card_ = nullptr;
};

// A vertical heading: a 24 px title and a 14 px muted subtitle.
QWidget* dialog_heading(const QString& title, const QString& subtitle);

// The open picker menus: set by the editor build, placed by the page after layout.
struct PickerMenus {
  QWidget* list_menu = nullptr;
  QWidget* list_column = nullptr;
  QWidget* server_menu = nullptr;
  QWidget* server_column = nullptr;
};

Backdrop* build_account_editor(QWidget* host, const app::Launcher& launcher, const Act& act,
                               const DialogFields& fields, PickerMenus& menus);
// Null when no prompt mode holds.
Backdrop* build_account_prompt(QWidget* host, const app::Launcher& launcher, const Act& act,
                               const DialogFields& fields);
QWidget* accounts_actions_help(const app::Launcher& launcher);

}  // namespace mirval::ui::accounts_view
