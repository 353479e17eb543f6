#pragma once

// The account editor, the accounts prompt in its five modes and the help block, drawn over
// the whole window that holds the accounts page.

#include <QWidget>

#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/prompts/modal.h"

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

// The modal backdrop of an accounts dialog, laid over the whole window that holds the page:
// it follows the window's size and keeps its card at most 520 px (and 90% of the window)
// wide and `max_height` of the window high.
class Backdrop : public ModalBackdrop {
 public:
  Backdrop(const QString& id, QColor fill, double max_height, QWidget* host);
  QWidget* card() const { return card_; }
  void set_card(QWidget* card);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fit();
  double max_height_;
  QWidget* card_ = nullptr;
};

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
