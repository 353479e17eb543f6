/*
 * Builds the account editor and the smaller account prompts as widget trees over a host widget,
 * from the launcher's state at the moment of the call. The widgets do not follow that state: each
 * button hands a change of the Launcher to `act`, and its effect on the dialog shows in the next
 * build. The input fields belong to the caller and are moved into the dialog being built. Both
 * builders share the header, the scrolling column and the card, and end by giving the card to a
 * Backdrop, which keeps its size in step with the host.
 */
#include "app/ui/views/accounts/account_dialogs.h"

#include <QBoxLayout>
#include <QEvent>
#include <QScrollArea>

#include <fmt/format.h>

#include <algorithm>

#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/theme.h"
#include "app/ui/views/accounts/account_field.h"

namespace mirval::ui::accounts_view {
namespace {

using app::Launcher;
namespace check = layout_check;

// A label over its input (or picker button), which must keep its 32 px.
void check_field(QWidget* block, const Launcher& launcher) {
  check::set_layout_check(block, launcher.ui.check_layout,
                          [](const check::Frame& f) { return check::check_labelled_field(f.children); });
}

// The area becomes the owner of `content` and sets its width. With the horizontal bar off,
// whatever is wider than the area is cut, so long texts inside have to wrap or elide.
QWidget* scroll_column(const QString& id, QWidget* content) {
  auto* area = new QScrollArea;
  area->setObjectName(id);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A press on a button or a picker row inside leaves the focus in the input that has it,
  // and Tab steps from input to input: the area itself never takes the keyboard.
  area->setFocusPolicy(Qt::NoFocus);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(content);
  // setWidget switches the content's background filling on, so this must come after it; otherwise
  // the content would paint over the card.
  content->setAutoFillBackground(false);
  // With no minimum height the area gives way when the card reaches its height limit, and its
  // content scrolls.
  area->setMinimumHeight(0);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return area;
}

// The dialog card, its width kept by the backdrop, with a column for the dialog's parts.
QWidget* dialog_body(Box*& card, const QString& id) {
  // Two results: the card comes back through the reference, for Backdrop::set_card, and the
  // returned column is where the caller puts header, content and footer. The width of 520 is the
  // same limit that Backdrop::fit applies.
  card = dialog_card(id, 520);
  // The Maximum policy makes the size hint the greatest height, so a short dialog is not stretched
  // to the room the backdrop offers.
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  auto* body = column(0);
  dialog_card_column(card)->addWidget(body);
  return body;
}

// The close button's id also decides what it does: "editor-close" closes the editor and calls
// give_keys with null, while any other id closes whatever is topmost. Renaming the editor's button
// therefore changes its behaviour as well.
QWidget* dialog_header(const QString& title, const QString& subtitle, const QString& close_id,
                       const QString& tooltip, const Act& act) {
  // At 15 px to the rem, rem(1.5) is 22.5 and rounds to 23 px; the form and the footer use the
  // same side margin, so their edges line up with the header's.
  QWidget* header = line(rem(1), QMargins(rem(1.5), rem(1.5), rem(1.5), rem(1.5)));
  box_layout(header)->setAlignment(Qt::AlignTop);
  box_layout(header)->addWidget(dialog_heading(title, subtitle), 1);
  Box* close = icon_button(close_id, "close", ButtonVariant::Subtle);
  close->row()->setContentsMargins(0, 0, 0, 0);
  if (!tooltip.isEmpty()) close->setToolTip(tooltip);
  box_layout(header)->addWidget(close, 0, Qt::AlignTop);
  if (close_id == QStringLiteral("editor-close")) {
    // `act` is captured by value because the click comes after the builder has returned. The
    // button is the context object, so the connection ends with it.
    QObject::connect(close, &QAbstractButton::clicked, close, [act] {
      act([](Launcher& l) {
        l.ui.close_editor();
        l.give_keys(nullptr);
      });
    });
  } else {
    QObject::connect(close, &QAbstractButton::clicked, close,
                     [act] { act([](Launcher& l) { l.ui.close_topmost(); }); });
  }
  // The fixed height leaves the scrolling part as the one that shrinks when room is short.
  header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return header;
}

// The field is the caller's and may have stood in an earlier dialog; adding it to the layout makes
// it a child of this block. The caller has to take it out again before the dialog is deleted if it
// is to be used once more.
QWidget* field_block(const Launcher& launcher, const QString& label, AccountField* field) {
  QWidget* block = column(rem(0.5));
  block->setObjectName(QStringLiteral("field-block"));
  box_layout(block)->addWidget(muted_text(label));
  box_layout(block)->addWidget(field);
  // Changing a widget's parent hides it, so the field is shown again; under a dialog not yet on
  // screen this only lets it appear together with the dialog.
  field->show();
  block->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  check_field(block, launcher);
  return block;
}

// The trigger of a dropdown picker: the label cut with "…" and a chevron.
Box* picker_button(const QString& id, const QString& label, bool open) {
  // The button is made without a label, since its own text would not be cut to the width; the
  // TextBlock added below does that.
  Box* button = mirval::ui::button(id, QString(), ButtonVariant::Secondary, true);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Without an alignment the row fills the whole button, so the label's stretch pushes the chevron
  // to the right end.
  button->row()->setAlignment(Qt::Alignment());
  if (open) fill_open(button);
  auto* text = new TextBlock(label, 14, 500, color::kText, true);
  text->setObjectName(QStringLiteral("picker-label"));
  button->row()->addWidget(text, 1);
  BoxStyle chevron_style;
  chevron_style.text = color::kMutedText;
  auto* chevron = new Box(QStringLiteral("chevron"), chevron_style);
  chevron->setFixedSize(16, 16);
  // A press on the chevron has to reach the button beneath it, which opens or closes the picker.
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  chevron->row()->addWidget(new BoxIcon(chevron, open ? "chevron-up" : "chevron-down", 16));
  button->row()->addWidget(chevron);
  return button;
}

// A picker menu: an inset card of 28 px rows above its button, scrolling beyond 168 px.
QWidget* picker_menu(const Launcher& launcher, const QString& id, const std::vector<QWidget*>& rows) {
  // The rows pass into the menu's ownership. The menu itself is returned without a parent, and the
  // caller gives it one.
  Box* menu = inset_card();
  menu->setObjectName(id);
  auto* content = column(rem(0.25), QMargins(rem(0.25), rem(0.25), rem(0.25), rem(0.25)));
  for (QWidget* row : rows) box_layout(content)->addWidget(row);
  // The cast relies on scroll_column returning the QScrollArea itself, not a widget wrapped around
  // it.
  auto* area = static_cast<QScrollArea*>(scroll_column(id + QStringLiteral("-scroll"), content));
  menu->row()->addWidget(area);
  // Taken from the content, as a scroll area's own hint does not tell the full height. Rows of 28
  // px with gaps and margins of 4 px make 32n + 4: five rows need 164 px and fit, six need 196 px
  // and are held to 168 with scrolling.
  const int natural = content->sizeHint().height();
  menu->setFixedHeight(std::min(168, natural));
  // A press in the menu that no row takes would otherwise travel on to the parent, the backdrop.
  menu->setAttribute(Qt::WA_NoMousePropagation);
  // The check measures the rows inside the scrolling content instead of the menu's direct child,
  // the scroll area. The captured pointer holds as long as the menu does, since the content lives
  // inside it.
  check::set_layout_check(
      menu, launcher.ui.check_layout,
      [](const check::Frame& f) { return check::check_dropdown_in_viewport(f.children, f.viewport); },
      [content](QWidget*) { return check::layout_children(content); });
  return menu;
}

// One row of the list picker. The selected row carries the fill that others show under the
// pointer, and a check mark; a click stores the list's id in the form and closes the picker, but
// saves nothing yet.
Box* list_option(const Launcher& launcher, const accounts::StoredTab& tab, bool selected, const Act& act) {
  BoxStyle s;
  s.text = color::kText;
  s.hover_text = color::kText;
  s.pressed_text = color::kText;
  s.hover_fill = color::kMuted;
  s.pressed_fill = color::kPressed;
  s.fill = selected ? color::kMuted : kTransparent;
  s.radius = 6;
  s.reacts = true;
  auto* row = new Box(QString(), s);
  set_named_child_id(row, QStringLiteral("form-list-option"), tab.id);
  row->setFixedHeight(28);
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->row()->setContentsMargins(rem(0.5), 0, rem(0.5), 0);
  row->row()->setSpacing(rem(0.5));
  const QString name = list_display_name(launcher, tab);
  if (!name.isEmpty()) {
    auto* text = new TextBlock(name, 14, 400, color::kText, true);
    text->setObjectName(QStringLiteral("option-name"));
    row->row()->addWidget(text, 1);
  } else {
    // Without a name the stretch takes the text's place, so the check mark still stands at the
    // right end.
    row->row()->addStretch(1);
  }
  if (selected) row->row()->addWidget(new BoxIcon(row, "check", 16));
  // The id is copied, because the reference to the stored list need not be valid any more when the
  // click comes.
  QObject::connect(row, &QAbstractButton::clicked, row, [act, id = tab.id] {
    act([id](Launcher& l) {
      l.ui.form_list = id;
      l.ui.list_picker_open = false;
    });
  });
  return row;
}

}  // namespace

// The event filter on the host is what keeps the backdrop covering it. The first fit runs before
// there is a card and sets just the geometry and margins.
Backdrop::Backdrop(const QString& id, QColor fill, double max_height, QWidget* host)
    : ModalBackdrop(id, host), max_height_(max_height) {
  set_fill(fill);
  host->installEventFilter(this);
  fit();
}

// The second fit gives the card its width and height limits at once; without it they would wait
// for the host's next resize.
void Backdrop::set_card(QWidget* card) {
  card_ = card;
  set_dialog(card);
  fit();
}

// For a host of 1000 by 700 and a max_height_ of 0.9, the side margin is 50 and the vertical one
// 35, so the card is 520 wide and at most 630 high. A host 500 wide gives side margins of 25 and a
// card of 450. The parent must exist, as it is read without a test.
void Backdrop::fit() {
  const QWidget* host = parentWidget();
  setGeometry(host->rect());
  const int side = qRound(host->width() * 0.05);
  const int vertical = qRound(host->height() * (1.0 - max_height_) / 2.0);
  layout()->setContentsMargins(side, vertical, side, vertical);
  if (card_ != nullptr) {
    // Equal maximum and minimum pin the width, so the card does not change with the length of its
    // texts; the height has an upper limit only.
    card_->setMaximumWidth(std::min(520, host->width() - 2 * side));
    card_->setMinimumWidth(std::min(520, host->width() - 2 * side));
    card_->setMaximumHeight(host->height() - 2 * vertical);
  }
}

// The resize is only watched, not consumed: every event still goes on to the base class, which
// decides whether it is filtered.
bool Backdrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) fit();
  return ModalBackdrop::eventFilter(watched, event);
}

// Builds the editor for a new or an existing account; the two differ here in the title and the
// button's text. `menus` is written only for a picker that is open, so a closed one leaves its
// entries as the caller passed them. The returned backdrop is neither shown nor raised here.
Backdrop* build_account_editor(QWidget* host, const Launcher& launcher, const Act& act, const DialogFields& fields,
                               PickerMenus& menus) {
  const app::UiState& ui = launcher.ui;
  // The 0.9 is the share of the host's height open to the card, leaving a twentieth free above and
  // below.
  auto* backdrop = new Backdrop(QStringLiteral("account-editor"), QColor(0x09, 0x09, 0x0B, 0xE6), 0.9, host);
  Box* card = nullptr;
  QWidget* body = dialog_body(card, QStringLiteral("account-editor-container"));
  const bool editing = ui.editing_account.has_value();
  box_layout(body)->addWidget(
      dialog_header(editing ? tr2(launcher, "Редактировать аккаунт", "Edit account")
                            : tr2(launcher, "Новый аккаунт", "New account"),
                    tr2(launcher, "Данные для быстрого запуска игры", "Details for quick launch"),
                    QStringLiteral("editor-close"), tr2(launcher, "Закрыть без сохранения", "Close without saving"),
                    act));

  QWidget* form = column(rem(1), QMargins(rem(1.5), 0, rem(1.5), rem(1.25)));
  form->setObjectName(QStringLiteral("account-editor-form"));
  // While this opening's save is on its way the inputs take no edit: what lands is what the
  // player sees.
  const bool save_waits = launcher.editor_save_waits();
  // Set on every build and not just while a save waits, because the fields outlive the dialog and
  // would otherwise stay locked after the save has ended.
  for (AccountField* field : {fields.login, fields.password, fields.comment}) field->setReadOnly(save_waits);
  // A change of this account asked before the editor opened is still on its way: the form
  // shows the account as it will leave it, and says so.
  const bool change_waits = launcher.editor_shows_waiting_change();
  if (change_waits) {
    auto* waits = new TextBlock(shown_message(launcher, std::string(app::msg::kEditorChangeWaits)), 14, 400,
                                rgb(0xB7B7C2), false);
    waits->setObjectName(QStringLiteral("editor-change-waits"));
    waits->setWordWrap(true);
    box_layout(form)->addWidget(waits);
  }
  box_layout(form)->addWidget(field_block(launcher, tr2(launcher, "Логин", "Login"), fields.login));
  box_layout(form)->addWidget(field_block(launcher, tr2(launcher, "Пароль", "Password"), fields.password));
  box_layout(form)->addWidget(field_block(launcher, tr2(launcher, "Комментарий", "Comment"), fields.comment));

  // The list and server pickers side by side; their menus open upwards over the column.
  QWidget* pickers = line(rem(0.75));
  pickers->setObjectName(QStringLiteral("account-editor-pickers"));
  box_layout(pickers)->setAlignment(Qt::AlignTop);
  // Until the player picks something in this form, the list and server the launcher has selected
  // stand in. The same values mark the selected rows in the menus below.
  const std::string form_list = ui.form_list.value_or(launcher.current_list);
  const std::size_t form_server = ui.form_server.value_or(launcher.server);
  // This label stays when no stored list has the form's id.
  QString list_label = tr2(launcher, "Основной", "Main");
  for (const accounts::StoredTab& tab : launcher.accounts.tabs) {
    if (tab.id == form_list) {
      list_label = list_display_name(launcher, tab);
      break;
    }
  }
  QWidget* list_column = column(rem(0.5));
  list_column->setObjectName(QStringLiteral("list-column"));
  box_layout(list_column)->addWidget(muted_text(tr2(launcher, "Список", "List")));
  Box* list_button = picker_button(QStringLiteral("form-list"), list_label, ui.list_picker_open);
  // `open` is the state this build was drawn with, so a press asks for the opposite of what the
  // player sees; two presses before the next build ask for the same thing instead of cancelling
  // each other. Opening one picker closes the other, so their menus do not overlap.
  QObject::connect(list_button, &QAbstractButton::pressed, list_button, [act, open = ui.list_picker_open] {
    act([open](Launcher& l) {
      l.ui.list_picker_open = !open;
      l.ui.server_picker_open = false;
    });
  });
  box_layout(list_column)->addWidget(list_button);
  check_field(list_column, launcher);
  QWidget* server_column = column(rem(0.5));
  server_column->setObjectName(QStringLiteral("server-column"));
  box_layout(server_column)->addWidget(muted_text(tr2(launcher, "Сервер", "Server")));
  // The picker offers a single server, so its label is fixed and does not depend on form_server.
  Box* server_button =
      picker_button(QStringLiteral("form-server"), tr2(launcher, "Соррел", "Sorrel"), ui.server_picker_open);
  // The mirror of the list button: it toggles its own picker from the drawn state and closes the
  // list's.
  QObject::connect(server_button, &QAbstractButton::pressed, server_button, [act, open = ui.server_picker_open] {
    act([open](Launcher& l) {
      l.ui.server_picker_open = !open;
      l.ui.list_picker_open = false;
    });
  });
  box_layout(server_column)->addWidget(server_button);
  check_field(server_column, launcher);
  box_layout(pickers)->addWidget(list_column, 1);
  box_layout(pickers)->addWidget(server_column, 1);
  box_layout(form)->addWidget(pickers);
  check::set_layout_check(pickers, ui.check_layout,
                          [](const check::Frame& f) { return check::check_picker_row(f.children); });
  // The error goes below the pickers, as the last part of the form, while the note about a waiting
  // change stands above the first field.
  if (ui.editor_error) {
    auto* error = new TextBlock(shown_message(launcher, *ui.editor_error), 14, 400, rgb(0xFDA4AF), false);
    error->setObjectName(QStringLiteral("editor-error"));
    error->setWordWrap(true);
    box_layout(form)->addWidget(error);
  }
  // Only the form scrolls. Header, rule and footer are outside the area, so the save button stays
  // in view on a low window.
  box_layout(body)->addWidget(scroll_column(QStringLiteral("account-editor-fields"), form), 1);
  // The form has four fixed parts, the three fields and the picker row, plus one for each message
  // shown: with an error and a waiting change the check expects six. A part added to the form has
  // to be counted here too.
  const std::size_t messages = (ui.editor_error ? 1u : 0u) + (change_waits ? 1u : 0u);
  check::set_layout_check(form, ui.check_layout, [expected = 4u + messages](const check::Frame& f) {
    return check::check_editor_fields(f.children, expected);
  });

  QWidget* footer = line(0, QMargins(rem(1.5), rem(1), rem(1.5), rem(1)));
  footer->setObjectName(QStringLiteral("account-editor-footer"));
  box_layout(footer)->addStretch(1);
  Box* submit = button(QStringLiteral("remember"),
                       editing ? tr2(launcher, "Сохранить", "Save") : tr2(launcher, "Добавить аккаунт", "Add account"),
                       ButtonVariant::Primary, true);
  // The save on its way to the store takes no second click.
  submit->setEnabled(!save_waits);
  // The click carries no values of its own; save_account_from_editor works from the launcher's
  // state at that moment.
  QObject::connect(submit, &QAbstractButton::clicked, submit,
                   [act] { act([](Launcher& l) { l.save_account_from_editor(); }); });
  box_layout(footer)->addWidget(submit);
  check::set_layout_check(footer, ui.check_layout,
                          [](const check::Frame& f) { return check::check_editor_footer(f.children); });
  auto* rule = surface(QStringLiteral("footer-rule"), rgb(0xFFFFFF, 0x08), 0);
  rule->setFixedHeight(1);
  box_layout(body)->addWidget(rule);
  box_layout(body)->addWidget(footer);
  backdrop->set_card(card);

  // The menu becomes a child of the backdrop, not of its column, because inside the form the
  // scroll area would clip it. The column is handed over beside the menu as the place it belongs
  // to.
  if (ui.list_picker_open) {
    std::vector<QWidget*> rows;
    for (const accounts::StoredTab& tab : launcher.accounts.tabs) {
      // Compared with form_list, so before any choice the launcher's current list is the one
      // marked.
      rows.push_back(list_option(launcher, tab, tab.id == form_list, act));
    }
    menus.list_menu = picker_menu(launcher, QStringLiteral("form-list-menu"), rows);
    menus.list_menu->setParent(backdrop);
    menus.list_column = list_column;
  }
  if (ui.server_picker_open) {
    Box* option = menu_option(QStringLiteral("form-server-option"), tr2(launcher, "Соррел", "Sorrel"), form_server == 0);
    // The property holds the server's index as text, the same 0 that the click stores.
    option->setProperty("key", QStringLiteral("0"));
    QObject::connect(option, &QAbstractButton::clicked, option, [act] {
      act([](Launcher& l) {
        l.ui.form_server = 0;
        l.ui.server_picker_open = false;
      });
    });
    menus.server_menu = picker_menu(launcher, QStringLiteral("form-server-menu"), {option});
    menus.server_menu->setParent(backdrop);
    menus.server_column = server_column;
  }
  return backdrop;
}

// Builds the one prompt the state asks for, or returns null when none is open, so the caller has
// to test the result. The order of the tests is the priority: with both create_list_open and
// help_dialog set, the list prompt is built. The switch prepares the texts, the content and the
// confirming button, and the common part after it puts them into a card.
Backdrop* build_account_prompt(QWidget* host, const Launcher& launcher, const Act& act, const DialogFields& fields) {
  const app::UiState& ui = launcher.ui;
  enum class Mode { CreateList, DeleteAccount, DeleteList, DefaultServer, Help };
  Mode mode;
  if (ui.create_list_open) {
    mode = Mode::CreateList;
  } else if (ui.confirm_delete_account) {
    mode = Mode::DeleteAccount;
  } else if (ui.confirm_delete_list) {
    mode = Mode::DeleteList;
  } else if (ui.default_server_dialog) {
    mode = Mode::DefaultServer;
  } else if (ui.help_dialog) {
    mode = Mode::Help;
  } else {
    // Left before any widget is made, so there is nothing to delete.
    return nullptr;
  }
  const bool en = english(launcher);
  QString title;
  QString subtitle;
  // Every case below must set this, since it goes into the layout without a test.
  QWidget* content = nullptr;
  // Stays null for the default server, where clicking the option is already the choice, and for
  // the help, which has nothing to confirm.
  Box* confirm = nullptr;
  switch (mode) {
    case Mode::CreateList: {
      title = tr2(launcher, "Добавить новый список", "Add a new list");
      subtitle = tr2(launcher, "Объедините аккаунты для удобного доступа.", "Group accounts for quick access.");
      content = field_block(launcher, tr2(launcher, "Название списка", "List name"), fields.list_name);
      confirm = button(QStringLiteral("create-tab-confirm"), tr2(launcher, "Добавить", "Add"), ButtonVariant::Primary,
                       true);
      // While a list is on its way to the store the name in the field is what it saves: the
      // field takes no keys until it lands, so nothing typed meanwhile is lost with the dialog.
      const bool waits = launcher.store_change_pending_of("list");
      // Set in both directions on each build, so the field that was locked for one list is open
      // again for the next.
      fields.list_name->setReadOnly(waits);
      confirm->setEnabled(!waits);
      QObject::connect(confirm, &QAbstractButton::clicked, confirm,
                       [act] { act([](Launcher& l) { l.create_list(); }); });
      break;
    }
    case Mode::DeleteAccount: {
      title = tr2(launcher, "Удалить аккаунт?", "Delete account?");
      subtitle = tr2(launcher, "Запись и сохранённый пароль будут удалены.",
                     "The account and its saved password will be deleted.");
      // Stays empty if the account is no longer stored; the question then shows empty quotes.
      std::string login;
      for (const accounts::StoredAccount& account : launcher.accounts.accounts) {
        // The optional can be read here because this mode is chosen only when it holds a value.
        if (account.id == *ui.confirm_delete_account) {
          login = account.login;
          break;
        }
      }
      const std::string question =
          en ? fmt::format("Delete the account \u201c{}\u201d? This cannot be undone.", login)
             : fmt::format("Удалить аккаунт «{}»? Это действие нельзя отменить.", login);
      content = new TextBlock(to_qt(question), 15, 400, rgb(0xD4D4D8), false);
      confirm = button(QStringLiteral("delete-account-confirm"), tr2(launcher, "Удалить", "Delete"),
                       ButtonVariant::Danger, true);
      // The account's delete on its way takes no second one.
      confirm->setEnabled(!launcher.store_change_pending_of("delete", *ui.confirm_delete_account));
      // The id is copied at build time, so the click deletes the account named in the question
      // even if the state has moved on. Resetting the optional afterwards is what closes the
      // prompt in the next build.
      QObject::connect(confirm, &QAbstractButton::clicked, confirm, [act, id = *ui.confirm_delete_account] {
        act([id](Launcher& l) {
          l.delete_account(id);
          l.ui.confirm_delete_account.reset();
        });
      });
      break;
    }
    case Mode::DeleteList: {
      title = tr2(launcher, "Удалить список?", "Delete list?");
      subtitle = tr2(launcher, "Проверьте действие перед подтверждением.", "Review the action before confirming.");
      QString name;
      for (const accounts::StoredTab& tab : launcher.accounts.tabs) {
        if (tab.id == *ui.confirm_delete_list) {
          name = list_display_name(launcher, tab);
          break;
        }
      }
      // The name goes in with a single arg call, and inserted text is not searched again, so a
      // list called "%1" appears as it is.
      const QString question =
          en ? QStringLiteral("Delete the list \u201c%1\u201d? Accounts will move to the main list and this list\u2019s "
                              "shortcuts will be removed.")
                   .arg(name)
             : QStringLiteral("Удалить список «%1»? Аккаунты сохранятся в основном списке, ярлыки этого списка "
                              "исчезнут.")
                   .arg(name);
      content = new TextBlock(question, 15, 400, rgb(0xD4D4D8), false);
      confirm = button(QStringLiteral("remove-tab-confirm"), tr2(launcher, "Удалить список", "Delete list"),
                       ButtonVariant::Danger, true);
      // As with the account, the id is fixed when the prompt is built, so question and action
      // concern the same list.
      QObject::connect(confirm, &QAbstractButton::clicked, confirm, [act, id = *ui.confirm_delete_list] {
        act([id](Launcher& l) { l.delete_list(id); });
      });
      break;
    }
    case Mode::DefaultServer: {
      title = tr2(launcher, "Сервер по умолчанию", "Default server");
      subtitle = tr2(launcher, "Этот сервер будет выбран при добавлении аккаунта.",
                     "New accounts will use this server by default.");
      content = column(rem(0.5));
      Box* option = menu_option(QStringLiteral("default-server-option"), tr2(launcher, "Соррел", "Sorrel"),
                                launcher.accounts.default_server == "2");
      option->setProperty("key", QStringLiteral("0"));
      // The option acts at once, without a confirming button; the footer then offers only the way
      // out.
      QObject::connect(option, &QAbstractButton::clicked, option,
                       [act] { act([](Launcher& l) { l.choose_default_server(0); }); });
      box_layout(content)->addWidget(option);
      break;
    }
    case Mode::Help:
      title = tr2(launcher, "Управление аккаунтами", "Manage accounts");
      subtitle = tr2(launcher, "Что делают кнопки рядом с аккаунтом.", "What the buttons next to each account do.");
      content = accounts_actions_help(launcher);
      break;
  }
  // Applies to the two delete questions, the only contents built as a bare TextBlock. For the
  // other modes the cast gives null and the content stays as it was built.
  if (auto* text = dynamic_cast<TextBlock*>(content)) {
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("prompt-question"));
  }

  // Here the card may take 0.85 of the height: a host 800 high leaves 60 above and below and 680
  // for the card.
  auto* backdrop = new Backdrop(QStringLiteral("account-prompt"), QColor(0x05, 0x06, 0x08, 0xB8), 0.85, host);
  Box* card = nullptr;
  QWidget* body = dialog_body(card, QStringLiteral("account-prompt-container"));
  // This id is not the editor's, so the header's button closes the topmost dialog, just as Cancel
  // does. The empty tooltip means that none is set.
  box_layout(body)->addWidget(dialog_header(title, subtitle, QStringLiteral("account-prompt-close"), QString(), act));
  QWidget* inner = column(0, QMargins(rem(1.5), 0, rem(1.5), rem(1.5)));
  box_layout(inner)->addWidget(content);
  // The content scrolls when the card reaches its height limit, while the footer with its buttons
  // stays in place.
  box_layout(body)->addWidget(scroll_column(QStringLiteral("account-prompt-body"), inner), 1);

  auto* rule = surface(QStringLiteral("footer-rule"), rgb(0xFFFFFF, 0x08), 0);
  rule->setFixedHeight(1);
  box_layout(body)->addWidget(rule);
  Box* footer = surface(QStringLiteral("account-prompt-footer"), rgb(0xFFFFFF, 0x03), 0);
  footer->row()->setContentsMargins(rem(1.5), rem(1), rem(1.5), rem(1));
  // The buttons keep to the right end and wrap onto a second line where the card is narrow.
  auto* buttons = new QWidget;
  auto* buttons_row = new FlowLayout(buttons, rem(0.5), rem(0.5), true);
  buttons_row->set_pack_to_end(true);
  footer->row()->addWidget(buttons);
  Box* cancel = button(QStringLiteral("account-prompt-cancel"),
                       ui.help_dialog ? tr2(launcher, "Понятно", "Got it") : tr2(launcher, "Отмена", "Cancel"),
                       ButtonVariant::Secondary, true);
  QObject::connect(cancel, &QAbstractButton::clicked, cancel,
                   [act] { act([](Launcher& l) { l.ui.close_topmost(); }); });
  buttons_row->addWidget(cancel);
  // Without a confirming button the row holds only the one that closes the prompt.
  if (confirm != nullptr) buttons_row->addWidget(confirm);
  box_layout(body)->addWidget(footer);
  backdrop->set_card(card);
  return backdrop;
}

// Builds the help from two constant tables, one for the buttons beside an account and one for the
// keys, with both languages in each entry; tr2 picks the one to show. The result has no parent
// until the caller puts it into a layout. A new line of help needs only a new table entry.
QWidget* accounts_actions_help(const Launcher& launcher) {
  struct Row {
    const char* icon;
    const char* title_ru;
    const char* title_en;
    const char* text_ru;
    const char* text_en;
  };
  // The order counts beyond the layout: the first entry is the one whose tile gets the accent
  // colour.
  static constexpr Row kRows[] = {
      {"arrow-right", "Запустить игру", "Launch game", "Запускает игру с этим аккаунтом после проверки файлов.",
       "Launches the game with this account after checking files."},
      {"star", "В избранное", "Add to favorites", "Быстрый доступ из списка аккаунтов и меню трея.",
       "Quick access from the account list and system tray."},
      {"keyboard", "Назначить клавишу", "Assign shortcut", "Нажмите «Бинд», затем нужное сочетание.",
       "Click Shortcut, then press the key combination."},
      {"settings", "Редактировать", "Edit", "Изменить логин, пароль, комментарий или сервер.",
       "Change the login, password, comment or server."},
      {"ellipsis", "Другие действия", "More actions",
       "Перенос, ярлыки и удаление. При удалении ярлыка аккаунт сохраняется.",
       "Move, manage shortcuts or delete. Removing a shortcut keeps the account."},
  };
  struct Hint {
    const char* key;
    const char* text_ru;
    const char* text_en;
  };
  // The key names are the same in both languages, so each entry holds them once.
  static constexpr Hint kHints[] = {
      {"Ctrl+F", "Поиск, если клавиши свободны", "Search unless the shortcut is already assigned"},
      {"Esc", "Закрыть окно", "Close window"},
  };
  QWidget* help = column(rem(0.75));
  help->setObjectName(QStringLiteral("accounts-help"));
  QWidget* actions = column(rem(0.25));
  bool first = true;
  for (const Row& row : kRows) {
    QWidget* line_widget = line(rem(0.75), QMargins(0, rem(0.25), 0, rem(0.25)));
    line_widget->setObjectName(QStringLiteral("help-action-row"));
    box_layout(line_widget)->setAlignment(Qt::AlignTop);
    BoxStyle tile_style;
    // Only the launch button's tile, first in the table, is drawn in the accent colour; the flag
    // is cleared at the end of the first round.
    tile_style.fill = first ? color::kAccent : color::kMuted;
    tile_style.text = color::kText;
    tile_style.radius = 8;
    auto* tile = new Box(QStringLiteral("help-icon"), tile_style);
    tile->setFixedSize(32, 32);
    tile->row()->addWidget(new BoxIcon(tile, row.icon, 16), 0, Qt::AlignCenter);
    box_layout(line_widget)->addWidget(tile, 0, Qt::AlignTop);
    QWidget* texts = column(0);
    auto* title = new TextBlock(tr2(launcher, row.title_ru, row.title_en), 14, 600, color::kText, false);
    title->setObjectName(QStringLiteral("help-title"));
    auto* text = new TextBlock(tr2(launcher, row.text_ru, row.text_en), 14, 400, color::kMutedText, false);
    text->setObjectName(QStringLiteral("help-text"));
    // Wrapping is needed because the surrounding scroll area does not scroll sideways and would
    // cut a long line.
    text->setWordWrap(true);
    title->setWordWrap(true);
    box_layout(texts)->addWidget(title);
    box_layout(texts)->addWidget(text);
    box_layout(line_widget)->addWidget(texts, 1);
    box_layout(actions)->addWidget(line_widget);
    first = false;
  }
  box_layout(help)->addWidget(actions);
  auto* rule = surface(QStringLiteral("hints-rule"), color::kBorder, 0);
  rule->setFixedHeight(1);
  box_layout(help)->addWidget(rule);
  auto* hints = new QWidget;
  hints->setObjectName(QStringLiteral("help-hints"));
  // A flow layout lets the second hint move to a new line on a narrow card, where a plain row
  // would force its full width.
  auto* flow = new FlowLayout(hints, rem(1), rem(0.5), true);
  flow->setContentsMargins(0, 0, 0, 0);
  for (const Hint& hint : kHints) {
    QWidget* item = line(rem(0.5));
    BoxStyle chip_style;
    chip_style.fill = color::kMuted;
    chip_style.text = color::kText;
    chip_style.radius = 4;
    auto* chip = new Box(QStringLiteral("help-key"), chip_style);
    // rem(0.375) is 5.625 px and rounds to 6 px on each side of the key's name.
    chip->row()->setContentsMargins(rem(0.375), 0, rem(0.375), 0);
    // Latin-1 is enough for the ASCII key names in the table; a name with other letters would need
    // fromUtf8.
    auto* key = new TextBlock(QString::fromLatin1(hint.key), 12, 500, color::kText, false);
    key->setObjectName(QStringLiteral("help-key-text"));
    chip->row()->addWidget(key);
    box_layout(item)->addWidget(chip);
    auto* text = new TextBlock(tr2(launcher, hint.text_ru, hint.text_en), 12, 400, color::kMutedText, false);
    text->setObjectName(QStringLiteral("help-hint"));
    box_layout(item)->addWidget(text);
    flow->addWidget(item);
  }
  box_layout(help)->addWidget(hints);
  return help;
}

}  // namespace mirval::ui::accounts_view
