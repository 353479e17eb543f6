#include "app/ui/views/accounts/accounts_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "app/model/launcher.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/theme.h"
#include "app/ui/views/accounts/account_dialogs.h"
#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/accounts/account_row_list.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/settings/settings_parts.h"
#include "core/accounts/account_queries.h"
#include "core/common/unicode.h"

namespace mirval::ui {

using app::Launcher;
using namespace accounts_view;

namespace {

namespace check = layout_check;

// The room the tab strip leaves under its tabs for the scroll bar while it overflows.
constexpr int kTabsScrollbarSpace = 16;
// The account menu: its corner 20 px under the row's middle, 36 px in from its right edge,
// and never nearer than 8 px to a window edge.
constexpr int kMenuDrop = 20;
constexpr int kMenuInset = 36;
constexpr int kMenuMargin = 8;
constexpr int kMenuWidth = 192;
// The actions column: play, bind, edit and more, the three others 32 px square.
constexpr int kActionsWidth = 216;
constexpr int kActionButton = 32;
// The entries of the list by shape: rows of one shape stand equally high until measured.
enum Shape : int { kPlainRow = 0, kRowWithComment = 1, kRowWithPanel = 2, kSectionHeading = 3 };

bool hidden_server(std::string_view server) { return !accounts::shown_on_accounts_page(server); }

// Keeps one child of a row at most a share of the row's width inside its margins, as the row
// is resized; the child shrinks below that when the row's other children need the room.
class WidthShare : public QObject {
 public:
  WidthShare(QWidget* row, QWidget* child, double share) : QObject(row), child_(child), share_(share) {
    row->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      const auto* row = static_cast<QWidget*>(watched);
      const QMargins m = row->layout()->contentsMargins();
      child_->setMaximumWidth(std::max(0, static_cast<int>((row->width() - m.left() - m.right()) * share_)));
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* child_;
  double share_;
};

// The tab strip scrolls sideways only: a vertical turn of the wheel over it moves it along, as
// its horizontal scroll bar would.
class SidewaysWheel : public QObject {
 public:
  explicit SidewaysWheel(QScrollArea* area) : QObject(area), area_(area) { area->viewport()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return QObject::eventFilter(watched, event);
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint delta = wheel->angleDelta();
    if (std::abs(delta.y()) <= std::abs(delta.x())) return false;
    // A notch (120) moves as far as a notch moves a list: a few lines of the bar's step.
    QScrollBar* bar = area_->horizontalScrollBar();
    const int pixels = wheel->pixelDelta().y() != 0
                           ? wheel->pixelDelta().y()
                           : delta.y() * QApplication::wheelScrollLines() * bar->singleStep() / 120;
    bar->setValue(bar->value() - (wheel->inverted() ? -pixels : pixels));
    event->accept();
    return true;
  }

 private:
  QScrollArea* area_;
};

QScrollArea* bare_scroll_area(const QString& id) {
  auto* area = new QScrollArea;
  area->setObjectName(id);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setAutoFillBackground(false);
  return area;
}

Box* icon_text_button(const QString& id, std::string_view icon, const QString& label) {
  Box* box = button(id, label, ButtonVariant::Secondary, true);
  box->row()->insertWidget(0, new BoxIcon(box, icon, 16));
  return box;
}

// A row's panel of options (the move picker, the shortcut editor) takes the row's width and
// wraps its options onto further lines there: neither asks for the width of all options on
// one line, which would widen the row past the list and push every row's actions aside.
void wrap_within_row(Box* panel, QWidget* options) {
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  options->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Takes a widget of the last frame away. It is deleted once control is back in the event
// loop: the render may run while Qt still walks it (a show, a layout, its own click).
void drop(QPointer<QWidget>& widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
  widget = nullptr;
}

// The combination bound to an account, if any: its first binding.
const std::string* bound_combo(const Launcher& l, std::string_view account_id) {
  for (const accounts::StoredBind& bind : l.accounts.keybinds) {
    if (bind.id == account_id) return &bind.combo;
  }
  return nullptr;
}

QString chip_label(const Launcher& l, const std::string* combo) {
  return combo != nullptr ? to_qt(*combo) : tr2(l, "Бинд", "Shortcut");
}

// A row's bind chip: the bound combination, or a keyboard icon and "Бинд".
Box* bind_chip(const Launcher& l, const std::string* combo) {
  Box* chip = button(QString(), chip_label(l, combo), ButtonVariant::Secondary, true);
  if (combo == nullptr) chip->row()->insertWidget(0, new BoxIcon(chip, "keyboard", 16));
  return chip;
}

std::string row_key(std::string_view list_id, std::string_view account_id) {
  return fmt::format("{}/{}", list_id, account_id);
}

}  // namespace

struct AccountsPage::Parts : QObject {
  Parts(AccountsPage& page, std::weak_ptr<Launcher> weak) : page(page), weak(std::move(weak)) {}

  AccountsPage& page;
  std::weak_ptr<Launcher> weak;
  AccountField* search = nullptr;
  DialogFields fields{};
  QPointer<QWidget> content;
  QPointer<QWidget> editor;
  QPointer<QWidget> prompt;
  QPointer<QWidget> menu;
  QPointer<QWidget> menu_row;
  PickerMenus pickers;
  QPointer<QScrollArea> list_area;
  QPointer<QScrollArea> tabs_area;
  QPointer<QScrollBar> tabs_bar;
  bool drawn_overflow = false;
  // Where the list and the tab strip stand: where the player (or the list keeping a row in
  // place) last put them. A render may rebuild the strip and shrink the list's range for a
  // moment, so from its start to its settling the bars' own values are not taken; a move the
  // player makes meanwhile still is.
  int list_scroll = 0;
  int tabs_scroll = 0;
  int renders_settling = 0;
  // The list whose tab waits to be scrolled into the strip's view.
  std::optional<std::string> tab_to_show;
  QPointer<QWidget> host;

  Act act() {
    return [weak = weak](std::function<void(Launcher&)> action) {
      if (std::shared_ptr<Launcher> launcher = weak.lock()) {
        action(*launcher);
        launcher->services().window->redraw();
      }
    };
  }

  void redraw() {
    if (std::shared_ptr<Launcher> launcher = weak.lock()) launcher->services().window->redraw();
  }

  AccountField* make_field(app::TextInput& input, std::optional<app::EnterSource> source, bool dialog_look) {
    auto changed = [this] { redraw(); };
    std::function<void()> enter;
    if (source) {
      enter = [weak = weak, source = *source] {
        if (std::shared_ptr<Launcher> launcher = weak.lock()) launcher->submit_enter(source);
      };
    }
    auto* field = new AccountField(input, changed, enter, dialog_look);
    field->setParent(&page);
    field->hide();
    return field;
  }

  std::array<AccountField*, 5> all_fields() const {
    return {search, fields.login, fields.password, fields.comment, fields.list_name};
  }

  // Takes the persistent inputs back before the widgets that hold them go. The focused one
  // gives the focus up first (so that Qt does not pass it on to the next input) and, when the
  // page is drawn anew, takes it back once it is shown again, within the same render. An
  // input the window waits to focus (a dialog's first field) takes it instead.
  void park_fields(bool keep_focus = true) {
    QWidget* focused = QApplication::focusWidget();
    for (AccountField* field : all_fields()) {
      if (field == focused) {
        if (keep_focus) {
          field->keep_focus_over_redraw();
        } else {
          field->clearFocus();
        }
      }
    }
    for (AccountField* field : all_fields()) {
      if (field->parentWidget() != &page) {
        field->hide();
        field->setParent(&page);
      }
    }
  }

  // --- Outside presses and placement ---
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget == nullptr || host == nullptr || widget->window() != host->window()) return false;
      const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      auto outside = [&](const QWidget* popup) {
        return popup != nullptr && popup->isVisible() && !popup->rect().contains(popup->mapFromGlobal(global));
      };
      // Each press is seen once, at the widget it is first delivered to.
      if (widget != QApplication::widgetAt(global) && QApplication::widgetAt(global) != nullptr) return false;
      if (outside(menu)) {
        menu->hide();
        act()([](Launcher& l) { l.ui.account_menu.reset(); });
      }
      if (outside(pickers.list_menu)) {
        pickers.list_menu->hide();
        act()([](Launcher& l) { l.ui.list_picker_open = false; });
      }
      if (outside(pickers.server_menu)) {
        pickers.server_menu->hide();
        act()([](Launcher& l) { l.ui.server_picker_open = false; });
      }
      return false;
    }
    if (watched == host && event->type() == QEvent::Resize) QMetaObject::invokeMethod(this, [this] { settle(false); }, Qt::QueuedConnection);
    return false;
  }

  void place_menu() {
    if (menu == nullptr || menu_row == nullptr || host == nullptr) return;
    menu->adjustSize();
    const QPoint anchor = menu_row->mapTo(host, QPoint(menu_row->width() - kMenuInset, menu_row->height() / 2));
    QPoint top_left(anchor.x() - menu->width(), anchor.y() + kMenuDrop);
    top_left.setX(std::clamp(top_left.x(), kMenuMargin, std::max(kMenuMargin, host->width() - kMenuMargin - menu->width())));
    top_left.setY(std::clamp(top_left.y(), kMenuMargin, std::max(kMenuMargin, host->height() - kMenuMargin - menu->height())));
    menu->move(top_left);
    // No raise: the menu was laid over the page when it was built, and the window's own
    // prompts, raised after the page, stay over it.
    menu->show();
  }

  void place_pickers() {
    place_picker(pickers.list_menu, pickers.list_column);
    place_picker(pickers.server_menu, pickers.server_column);
  }

  void place_picker(QWidget* picker, QWidget* column) {
    if (picker == nullptr || column == nullptr) return;
    QWidget* parent = picker->parentWidget();
    const QPoint top_left = column->mapTo(parent, QPoint(0, 0));
    picker->setFixedWidth(column->width());
    picker->move(top_left.x(), top_left.y() + column->height() - 36 - picker->height());
    picker->raise();
    picker->show();
  }

  // After layout: the popups find their anchors, the lists their scroll positions, and the
  // tab strip measures whether it overflows.
  void settle(bool after_render) {
    place_menu();
    place_pickers();
    if (list_area) list_area->verticalScrollBar()->setValue(list_scroll);
    if (tabs_area) tabs_area->horizontalScrollBar()->setValue(tabs_scroll);
    if (after_render && renders_settling > 0) --renders_settling;
    if (tabs_area) {
      QScrollBar* bar = tabs_area->horizontalScrollBar();
      bring_requested_tab_into_view();
      const bool overflow = bar->maximum() > 0;
      if (overflow != drawn_overflow) {
        // The flag changes for the next frame only, and only when the measurement differs.
        drawn_overflow = overflow;
        QMetaObject::invokeMethod(
            this,
            [this, overflow] {
              if (std::shared_ptr<Launcher> launcher = weak.lock()) {
                launcher->ui.tabs_overflow = overflow;
                launcher->services().window->redraw();
              }
            },
            Qt::QueuedConnection);
      }
    }
  }

  // A list the model asked to show (a new one, or the main list after the current one went):
  // its tab is scrolled into the strip's view. The request ends once a strip laid out with
  // that tab shows it whole, and from then on the strip stays where the player puts it: one
  // drawn before the list existed (the request met the queued end of an earlier render) or
  // one that has yet to take its new width tries again.
  void bring_requested_tab_into_view() {
    const std::shared_ptr<Launcher> launcher = weak.lock();
    if (launcher == nullptr) return;
    if (const std::optional<std::size_t> item = launcher->accounts_scroll->take_scroll_to_item()) {
      if (*item < launcher->accounts.tabs.size()) tab_to_show = launcher->accounts.tabs[*item].id;
    }
    if (!tab_to_show || tabs_area == nullptr || tabs_area->widget() == nullptr) return;
    if (std::ranges::find(launcher->accounts.tabs, *tab_to_show, &accounts::StoredTab::id) ==
        launcher->accounts.tabs.end()) {
      tab_to_show.reset();  // the list is gone: nothing to show
      return;
    }
    QWidget* strip = tabs_area->widget();
    // Not drawn yet (the strip on screen is older than the list): the next render's strip has it.
    QWidget* tab = find_named(strip, QStringLiteral("account-tab"), *tab_to_show);
    if (tab == nullptr) return;
    // The whole tab: its button and, beside it, its "×".
    QWidget* whole = tab->parentWidget();
    // The tabs where the strip's layout puts them now: any change to a tab asks the layout for
    // a pass, which would otherwise come later and leave them where they were.
    if (strip->layout() != nullptr) strip->layout()->activate();
    tabs_area->ensureWidgetVisible(whole, 0, 0);
    tabs_scroll = tabs_area->horizontalScrollBar()->value();
    const bool laid_out = strip->isVisible() && strip->layout() != nullptr &&
                          strip->width() >= strip->sizeHint().width() && whole->geometry().right() < strip->width();
    const QRect shown(whole->mapTo(tabs_area->viewport(), QPoint(0, 0)), whole->size());
    if (laid_out && tabs_area->viewport()->rect().contains(shown)) tab_to_show.reset();
  }
  // --- The page ---
  // The page's frame and its parts that change (see `build_frame`).
  QPointer<QWidget> root;
  QPointer<QWidget> table_column;
  QPointer<QWidget> heading_at;
  QPointer<QWidget> toolbar_at;
  QPointer<QWidget> tabs_at;
  QPointer<QWidget> header_at;
  QPointer<QWidget> rows;
  QPointer<AccountRowList> row_list;
  QPointer<QWidget> tail_at;
  QPointer<QWidget> banner_at;
  QPointer<QWidget> footer_at;
  // The list's entries as last shown, in order: the rows of the list shown, then per other
  // list that matches the search its heading and its rows. Each keeps a copy of its account,
  // so that a row that comes into view between two renders is drawn from what the render saw.
  struct ListItem {
    std::string key;
    std::string list_id;
    accounts::StoredAccount account;  // none for a heading
    bool shortcut = false;
    bool heading = false;
    QString heading_name;  // a heading's list as shown
  };
  std::vector<ListItem> items;
  // Every row's bind chip is as wide as the widest chip of the list, so that the buttons
  // after it stay in one column down the list; the widest is found from the texts the chips
  // would carry, each measured once.
  int chip_width = 0;
  std::unordered_map<std::string, int> chip_needed;

  QWidget* build_frame();
  void put(QPointer<QWidget>& slot, QWidget* next);
  void refresh(const Launcher& l);
  std::string row_look(const Launcher& l, const accounts::StoredAccount& account, const std::string& key,
                       bool shortcut) const;
  std::string item_look(std::size_t index);
  QWidget* build_item(std::size_t index);
  QWidget* build_section_heading(const Launcher& l, const ListItem& item);
  int chip_needed_width(const Launcher& l, const std::string* combo);
  void update_rows(const Launcher& l);
  QWidget* build_heading(const Launcher& l);
  QWidget* build_toolbar(const Launcher& l);
  QWidget* build_header(const Launcher& l);
  QWidget* build_banner(const Launcher& l);
  QWidget* build_footer(const Launcher& l);
  QWidget* build_tabs(const Launcher& l);
  QWidget* build_row(const Launcher& l, const accounts::StoredAccount& account, const std::string& list_id,
                     bool shortcut);
  QWidget* build_menu(const Launcher& l, const accounts::StoredAccount& account, const std::string& list_id,
                      bool shortcut);
  QWidget* build_shortcut_editor(const Launcher& l, const accounts::StoredAccount& account);
  QWidget* build_move_picker(const Launcher& l, const accounts::StoredAccount& account);
};

// The page's frame is built once and kept: the parts that change are built anew at every
// render and put where the last ones were, and a row stays as long as it would be drawn the
// same, so that a change of one account costs the same among five accounts or thousands.
QWidget* AccountsPage::Parts::build_frame() {
  root = column(rem(1));
  root->setObjectName(QStringLiteral("accounts-page-content"));
  auto place = [](QWidget* parent) {
    auto* placeholder = new QWidget;
    placeholder->setProperty("empty_place", true);
    placeholder->hide();
    box_layout(parent)->addWidget(placeholder);
    return placeholder;
  };
  heading_at = place(root);
  toolbar_at = place(root);
  Box* table = card();
  table->setObjectName(QStringLiteral("accounts-table"));
  table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  table_column = column(0);
  table_column->setObjectName(QStringLiteral("accounts-table-area"));
  table->row()->addWidget(table_column);
  tabs_at = place(table_column);
  header_at = place(table_column);
  rows = column(0);
  rows->setObjectName(QStringLiteral("accounts-rows"));
  tail_at = new QWidget;
  tail_at->setProperty("empty_place", true);
  tail_at->hide();
  box_layout(rows)->addWidget(tail_at, 1);
  // The list's bar lies over the rows' right padding, so that the rows keep the header's
  // width and stay lined up with its columns while the list scrolls.
  list_area = pages::vertical_scroll_area(QStringLiteral("accounts-list"));
  list_area->setFocusPolicy(Qt::NoFocus);
  pages::set_scroll_content(list_area, rows);
  row_list = new AccountRowList(
      list_area, [this](std::size_t index) { return item_look(index); },
      [this](std::size_t index) { return build_item(index); });
  box_layout(rows)->insertWidget(0, row_list);
  // An open account menu stays at its row while the list scrolls.
  QScrollBar* list_bar = list_area->verticalScrollBar();
  QObject::connect(list_bar, &QScrollBar::valueChanged, this, [this](int value) {
    if (renders_settling == 0) list_scroll = value;
    place_menu();
  });
  // The wheel, the keys and the handle move the bar through an action, at once the player's.
  QObject::connect(list_bar, &QScrollBar::actionTriggered, this,
                   [this, list_bar] { list_scroll = list_bar->sliderPosition(); });
  box_layout(table_column)->addWidget(list_area, 1);
  banner_at = place(table_column);
  auto* rule = surface(QStringLiteral("footer-rule"), color::kBorder, 0);
  rule->setFixedHeight(1);
  box_layout(table_column)->addWidget(rule);
  footer_at = place(table_column);
  box_layout(root)->addWidget(table, 1);
  return root;
}

// Puts `next` where the widget of `slot` was in its layout; none leaves the place empty.
void AccountsPage::Parts::put(QPointer<QWidget>& slot, QWidget* next) {
  if (next == nullptr) {
    if (slot->property("empty_place").toBool()) return;
    next = new QWidget;
    next->setProperty("empty_place", true);
    next->hide();
  }
  QWidget* parent = slot->parentWidget();
  delete parent->layout()->replaceWidget(slot, next, Qt::FindDirectChildrenOnly);
  drop(slot);
  slot = next;
  // Not left to the layout's queued show: the render ends with the page as it is drawn.
  if (parent->isVisible() && !next->testAttribute(Qt::WA_WState_ExplicitShowHide)) next->show();
}

void AccountsPage::Parts::refresh(const Launcher& l) {
  put(heading_at, build_heading(l));
  put(toolbar_at, build_toolbar(l));
  put(tabs_at, build_tabs(l));
  put(header_at, build_header(l));
  update_rows(l);
  // The table area's promise covers the tab strip, the column header and the list; the
  // footer under them is not part of it.
  check::set_layout_check(
      table_column, l.ui.check_layout,
      [strip = tabs_area.data()](const check::Frame& f) {
        const QList<QWidget*> all = strip->widget()->findChildren<QWidget*>(QStringLiteral("account-tab"));
        std::optional<check::Rect> first;
        std::optional<check::Rect> last;
        if (!all.isEmpty()) {
          first = check::window_bounds(all.front());
          last = check::window_bounds(all.back());
        }
        return check::check_account_table(f.children, first, last, check::window_bounds(strip));
      },
      [tabs = tabs_at.data(), header = header_at.data(), area = list_area.data()](QWidget*) {
        return std::vector<QWidget*>{tabs, header, area};
      });
  put(banner_at, build_banner(l));
  put(footer_at, build_footer(l));
  check::set_layout_check(root, l.ui.check_layout, [](const check::Frame& f) {
    return check::check_accounts_page(f.children, f.viewport);
  });
}

// Everything a row is drawn from: a row whose look is unchanged is kept as it is.
std::string AccountsPage::Parts::row_look(const Launcher& l, const accounts::StoredAccount& account,
                                          const std::string& key, bool shortcut) const {
  std::string look = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", account.login,
                                 account.server, account.comment, account.tab_id, account.favorite,
                                 accounts::waits_for_password(account), shortcut, l.ui.account_menu == key,
                                 static_cast<int>(l.language), l.ui.check_layout,
                                 l.store_change_pending_of("favorite", account.id), l.ui.shortcut_editor == account.id);
  if (l.store_change_pending_of("delete", account.id)) look += "\x1f" "deleting";
  if (const std::string* combo = bound_combo(l, account.id)) look += "\x1f" + *combo;
  // An open panel of the row lists the lists.
  if (l.ui.shortcut_editor == account.id || (!shortcut && l.ui.move_picker == account.id)) {
    look += "\x1fpanel";
    for (const accounts::StoredTab& tab : l.accounts.tabs) {
      look += fmt::format("\x1f{}\x1e{}\x1e{}", tab.id, tab.name,
                          accounts::tab_shortcut_contains(l.accounts, account.id, tab.id));
    }
  }
  return look;
}

std::string AccountsPage::Parts::item_look(std::size_t index) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr || index >= items.size()) return {};
  const ListItem& item = items[index];
  if (item.heading) {
    return fmt::format("{}\x1f{}\x1f{}", item.heading_name.toStdString(), static_cast<int>(launcher->language),
                       launcher->ui.check_layout);
  }
  return row_look(*launcher, item.account, item.key, item.shortcut);
}

QWidget* AccountsPage::Parts::build_item(std::size_t index) {
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr || index >= items.size()) return nullptr;
  const ListItem& item = items[index];
  if (item.heading) return build_section_heading(*launcher, item);
  return build_row(*launcher, item.account, item.list_id, item.shortcut);
}

QWidget* AccountsPage::Parts::build_section_heading(const Launcher& l, const ListItem& item) {
  QWidget* note = column(0);
  set_named_child_id(note, QStringLiteral("other-list"), item.list_id);
  auto* heading_text = new TextBlock(QStringLiteral("%1 «%2»").arg(tr2(l, "Также в списке", "Also in list"), item.heading_name),
                                     14, 400, color::kMutedText, true);
  heading_text->setObjectName(QStringLiteral("other-list-heading"));
  heading_text->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
  box_layout(note)->addWidget(heading_text);
  return note;
}

int AccountsPage::Parts::chip_needed_width(const Launcher& l, const std::string* combo) {
  const QString label = chip_label(l, combo);
  std::string key = (combo != nullptr ? "combo\x1f" : "free\x1f") + label.toStdString();
  if (const auto found = chip_needed.find(key); found != chip_needed.end()) return found->second;
  Box* sample = bind_chip(l, combo);
  const int width = sample->sizeHint().width();
  delete sample;
  chip_needed.emplace(std::move(key), width);
  return width;
}

void AccountsPage::Parts::update_rows(const Launcher& l) {
  // The rows of the list, then the other lists that match the search.
  const std::string needle = to_lower(trim_white_space(l.search_input->value()));
  accounts::AccountListView view = accounts::account_list_view(l.accounts, l.current_list, l.search_input->value());
  // The combination bound to each account, looked up once per render rather than scanned
  // once per row; the first binding of an account is the one its row shows.
  std::unordered_map<std::string_view, const std::string*> combos;
  for (const accounts::StoredBind& bind : l.accounts.keybinds) combos.emplace(bind.id, &bind.combo);
  std::vector<ListItem> next;
  std::vector<AccountRowList::Entry> entries;
  next.reserve(view.rows.size());
  entries.reserve(view.rows.size());
  bool free_chip = false;
  std::unordered_map<std::string_view, bool> chip_texts;
  const auto add_row = [&](const accounts::StoredAccount& account, const std::string& list_id, bool shortcut) {
    ListItem item{row_key(list_id, account.id), list_id, account, shortcut, false, {}};
    const bool panel = l.ui.shortcut_editor == account.id || (!shortcut && l.ui.move_picker == account.id);
    entries.push_back({item.key, panel ? kRowWithPanel : account.comment.empty() ? kPlainRow : kRowWithComment});
    if (const auto found = combos.find(account.id); found != combos.end()) {
      chip_texts.emplace(*found->second, true);
    } else {
      free_chip = true;
    }
    next.push_back(std::move(item));
  };
  for (const accounts::AccountListRow& row : view.rows) {
    if (!hidden_server(row.account->server)) add_row(*row.account, l.current_list, row.via_shortcut);
  }
  if (!needle.empty()) {
    for (const accounts::TabMatches& section : view.other_tabs) {
      const auto shown = [](const accounts::AccountListRow& row) { return !hidden_server(row.account->server); };
      if (std::ranges::none_of(section.rows, shown)) continue;
      QString name = to_qt(section.tab_name);
      for (const accounts::StoredTab& tab : l.accounts.tabs) {
        if (tab.id == section.tab_id) name = list_display_name(l, tab);
      }
      // A heading's key can be no row's: a row key holds no unit separator.
      std::string key = "\x1fother-list/" + section.tab_id;
      entries.push_back({key, kSectionHeading});
      next.push_back(ListItem{std::move(key), section.tab_id, {}, false, true, name});
      for (const accounts::AccountListRow& row : section.rows) {
        if (shown(row)) add_row(*row.account, section.tab_id, false);
      }
    }
  }
  // The widest chip of the list, from the distinct texts its chips carry.
  const int bind_room = kActionsWidth - 3 * kActionButton - 3 * rem(0.25);
  chip_width = 0;
  if (free_chip) chip_width = std::clamp(chip_needed_width(l, nullptr), 92, bind_room);
  for (const auto& [text, unused] : chip_texts) {
    const std::string combo(text);
    chip_width = std::max(chip_width, std::clamp(chip_needed_width(l, &combo), 92, bind_room));
  }
  items = std::move(next);
  menu_row = nullptr;
  row_list->show_entries(std::move(entries), l.ui.account_menu);
  for (QWidget* widget : row_list->widgets()) {
    QWidget* chip = widget->findChild<QWidget*>(QStringLiteral("bind"));
    if (chip != nullptr && chip->minimumWidth() != chip_width) chip->setFixedWidth(chip_width);
  }
  if (l.ui.account_menu) {
    for (const ListItem& item : items) {
      if (item.heading || item.key != *l.ui.account_menu) continue;
      menu = build_menu(l, item.account, item.list_id, item.shortcut);
      menu_row = row_list->widget_of(item.key);
      break;
    }
  }

  QWidget* next_tail = column(0);
  if (items.empty()) {
    // A store another process still holds has not been read: what the page holds until then
    // is no store of the player's, so it is told as being read, never as empty or as no match.
    const bool unread = l.accounts_unread();
    const bool searching = !unread && !l.search_input->value().empty();
    const Act a = act();
    QWidget* empty = column(rem(0.75), QMargins(rem(1.5), rem(1.5), rem(1.5), rem(1.5)));
    empty->setObjectName(unread ? QStringLiteral("accounts-unread") : QStringLiteral("accounts-empty"));
    box_layout(empty)->setAlignment(Qt::AlignCenter);
    QString title = tr2(l, "Здесь пока нет аккаунтов", "No accounts yet");
    QString text = tr2(l, "Добавьте первый аккаунт для быстрого запуска игры.", "Add your first account for quick launch.");
    if (unread) {
      title = tr2(l, "Загружаем аккаунты…", "Loading accounts…");
      text = tr2(l, "Аккаунты заняты другим процессом. Список появится, когда они освободятся.",
                 "The accounts are in use by another process. The list appears once they are free.");
    } else if (searching) {
      title = tr2(l, "Ничего не найдено", "No matches");
      text = tr2(l, "Попробуйте другой логин или комментарий.", "Try another login or comment.");
    }
    auto* empty_title = new TextBlock(title, 15, 600, color::kText, false);
    empty_title->setObjectName(QStringLiteral("empty-title"));
    empty_title->setAlignment(Qt::AlignCenter);
    auto* empty_text = new TextBlock(text, 14, 400, color::kMutedText, false);
    empty_text->setObjectName(QStringLiteral("empty-text"));
    empty_text->setAlignment(Qt::AlignCenter);
    box_layout(empty)->addWidget(empty_title, 0, Qt::AlignHCenter);
    box_layout(empty)->addWidget(empty_text, 0, Qt::AlignHCenter);
    if (!searching && !unread) {
      Box* add = icon_text_button(QStringLiteral("empty-new-account"), "plus", tr2(l, "Добавить аккаунт", "Add account"));
      QObject::connect(add, &QAbstractButton::clicked, add,
                       [a] { a([](Launcher& launcher) { launcher.open_new_account_editor(); }); });
      box_layout(empty)->addWidget(add, 0, Qt::AlignHCenter);
    }
    // The empty state fills the list's whole height, its texts in the middle.
    box_layout(next_tail)->addWidget(empty, 1);
  } else {
    box_layout(next_tail)->addStretch(1);
  }
  // The tail takes the height the rows leave.
  put(tail_at, next_tail);
}

QWidget* AccountsPage::Parts::build_heading(const Launcher& l) {
  const Act a = act();
  QWidget* heading = line(0);
  heading->setObjectName(QStringLiteral("accounts-heading"));
  auto* title = new TextBlock(tr2(l, "Мои аккаунты", "My accounts"), 26, 600, color::kText, false);
  title->setObjectName(QStringLiteral("accounts-title"));
  box_layout(heading)->addWidget(title);
  box_layout(heading)->addStretch(1);
  Box* info = icon_button(QStringLiteral("accounts-info"), "info", ButtonVariant::Subtle);
  info->setToolTip(tr2(l, "Как управлять аккаунтами", "How to manage accounts"));
  QObject::connect(info, &QAbstractButton::clicked, info, [a] {
    a([](Launcher& launcher) {
      launcher.ui.close_all_overlays();
      launcher.ui.help_dialog = true;
    });
  });
  box_layout(heading)->addWidget(info);
  return heading;
}

QWidget* AccountsPage::Parts::build_toolbar(const Launcher& l) {
  const Act a = act();
  // Toolbar: search, the creation group and the default server, wrapping onto a second line
  // where the page is too narrow; the search takes the width its line leaves.
  auto* toolbar = new QWidget;
  auto* toolbar_row = new FlowLayout(toolbar, rem(0.75), rem(0.75), true);
  toolbar->setObjectName(QStringLiteral("accounts-toolbar"));
  search->setMinimumWidth(160);
  toolbar_row->addWidget(search);
  search->show();
  BoxStyle group_style;
  group_style.fill = color::kCard;
  group_style.border = color::kBorder;
  group_style.border_width = 1;
  group_style.radius = 8;
  auto* group = new Box(QStringLiteral("creation-group"), group_style);
  group->setFixedHeight(32);
  group->row()->setContentsMargins(1, 1, 1, 1);
  // The two buttons are rounded only on the group's outer corners, square where they meet.
  auto group_button = [&](const QString& id, const QString& label, bool first) {
    Box* b = icon_text_button(id, "plus", label);
    BoxStyle s = b->box_style();
    s.border_width = 0;
    s.fill = kTransparent;
    s.radius = 7;
    s.square_right = first;
    s.square_left = !first;
    b->set_box_style(s);
    b->setFixedHeight(30);
    return b;
  };
  Box* new_account = group_button(QStringLiteral("new-account"), tr2(l, "Аккаунт", "Account"), true);
  QObject::connect(new_account, &QAbstractButton::clicked, new_account,
                   [a] { a([](Launcher& launcher) { launcher.open_new_account_editor(); }); });
  Box* add_list = group_button(QStringLiteral("add-list"), tr2(l, "Новый список", "New list"), false);
  QObject::connect(add_list, &QAbstractButton::clicked, add_list, [a] {
    a([](Launcher& launcher) {
      launcher.ui.close_all_overlays();
      launcher.ui.create_list_open = true;
      launcher.give_keys(launcher.list_name_input.get());
    });
  });
  group->row()->addWidget(new_account);
  group->row()->addWidget(add_list);
  // The line between the two buttons lies over the left edge of "add-list", so that the
  // second button starts where the first ends.
  auto* divider = surface(QStringLiteral("group-divider"), color::kBorder, 0);
  divider->setParent(add_list);
  divider->setGeometry(0, 0, 1, 30);
  divider->setAttribute(Qt::WA_TransparentForMouseEvents);
  toolbar_row->addWidget(group);
  check::set_layout_check(group, l.ui.check_layout,
                          [](const check::Frame& f) { return check::check_creation_group(f.children); });
  Box* default_server =
      button(QStringLiteral("default-account-server"), tr2(l, "Сервер по умолчанию", "Default server"),
             ButtonVariant::Secondary, true);
  if (l.ui.default_server_dialog) fill_open(default_server);
  QObject::connect(default_server, &QAbstractButton::clicked, default_server, [a] {
    a([](Launcher& launcher) {
      launcher.ui.close_all_overlays();
      launcher.ui.default_server_dialog = true;
    });
  });
  toolbar_row->addWidget(default_server);
  check::set_layout_check(toolbar, l.ui.check_layout,
                          [](const check::Frame& f) { return check::check_accounts_toolbar(f.children); });

  return toolbar;
}

QWidget* AccountsPage::Parts::build_header(const Launcher& l) {
  Box* header = surface(QStringLiteral("accounts-columns"), rgb(0xFFFFFF, 0x03), 0);
  header->row()->setContentsMargins(rem(1.25), rem(0.75), rem(1.25), rem(0.75));
  header->row()->setSpacing(rem(0.5));
  auto* star_column = new QWidget;
  star_column->setFixedWidth(32);
  header->row()->addWidget(star_column);
  auto* account_column = page_text(tr2(l, "Аккаунт", "Account"));
  account_column->setFont(ui_font(14, 400));
  QPalette muted = account_column->palette();
  muted.setColor(QPalette::WindowText, qcolor(color::kMutedText));
  account_column->setPalette(muted);
  header->row()->addWidget(account_column, 1);
  TextBlock* server_column = muted_text(tr2(l, "Сервер", "Server"));
  server_column->setFixedWidth(120);
  header->row()->addWidget(server_column);
  TextBlock* actions_column = muted_text(tr2(l, "Действия", "Actions"));
  actions_column->setFixedWidth(kActionsWidth);
  header->row()->addWidget(actions_column);
  return header;
}

QWidget* AccountsPage::Parts::build_banner(const Launcher& l) {
  if (!l.hotkey_capture) return nullptr;
  auto* banner = new TextBlock(tr2(l, "Нажмите сочетание клавиш. Escape — отмена.", "Press a key combination. Escape cancels."),
                               14, 400, rgb(0xFDA4AF), false);
  banner->setObjectName(QStringLiteral("capture-banner"));
  banner->setContentsMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.5));
  return banner;
}

QWidget* AccountsPage::Parts::build_footer(const Launcher& l) {
  // Footer: the counts and the notice.
  QWidget* footer = line(rem(1), QMargins(rem(1.25), rem(0.75), rem(1.25), rem(0.75)));
  footer->setObjectName(QStringLiteral("accounts-footer"));
  const auto counted = std::ranges::count_if(l.accounts.accounts, [](const accounts::StoredAccount& account) {
    return !hidden_server(account.server);
  });
  // A store not read yet has no figures to give: what stands in for it counts nothing.
  auto* counts = muted_text(l.accounts_unread() ? tr2(l, "Аккаунты ещё не прочитаны", "Accounts not read yet")
                                                : QStringLiteral("%1: %2  ·  %3: %4")
                                                      .arg(tr2(l, "Аккаунты", "Accounts"))
                                                      .arg(counted)
                                                      .arg(tr2(l, "Списки", "Lists"))
                                                      .arg(l.accounts.tabs.size()));
  counts->setObjectName(QStringLiteral("accounts-counts"));
  box_layout(footer)->addWidget(counts);
  std::optional<std::string> notice;
  if (l.saving_before_exit()) {
    notice = l.status_line();
  } else if (std::holds_alternative<app::PendingPlay::Account>(l.pending_play.value)) {
    notice = l.status;
  } else if (l.ui.accounts_notice) {
    notice = l.ui.accounts_notice;
  }
  QString shown = notice ? shown_message(l, *notice) : QString();
  if (notice && l.ui.damage_met_by_change && l.ui.damage_met_by_change->damage == *notice) {
    shown = shown_message(l, l.ui.damage_met_by_change->change) + QStringLiteral(" · ") + shown;
  }
  if (notice) {
    // The notice keeps to the right end, as wide as its text up to 60 % of the footer, and
    // ends in "…" beyond that.
    box_layout(footer)->addStretch(1);
    auto* notice_text = new TextBlock(shown, 14, 400, color::kMutedText, true);
    notice_text->setObjectName(QStringLiteral("accounts-notice"));
    notice_text->setToolTip(shown);  // the whole text where the line cuts it
    notice_text->setAlignment(Qt::AlignRight);
    notice_text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    new WidthShare(footer, notice_text, 0.6);
    box_layout(footer)->addWidget(notice_text);
  }
  return footer;
}

QWidget* AccountsPage::Parts::build_tabs(const Launcher& l) {
  const Act a = act();
  QWidget* wrapper = column(0, QMargins(rem(1), rem(0.5), rem(1), rem(0.5)));
  wrapper->setObjectName(QStringLiteral("account-tabs"));
  auto* strip = new QWidget;
  strip->setObjectName(QStringLiteral("account-tabs-strip"));
  auto* strip_layout = new QHBoxLayout(strip);
  strip_layout->setSpacing(rem(1.25));
  strip_layout->setContentsMargins(0, 0, 0, l.ui.tabs_overflow ? kTabsScrollbarSpace : 0);
  for (const accounts::StoredTab& tab : l.accounts.tabs) {
    QWidget* item = line(rem(0.25));
    Box* tab_box = tab_button(QString(), list_display_name(l, tab), tab.id == l.current_list);
    set_named_child_id(tab_box, QStringLiteral("account-tab"), tab.id);
    QObject::connect(tab_box, &QAbstractButton::clicked, tab_box, [a, id = tab.id] {
      a([id](Launcher& launcher) {
        launcher.current_list = id;
        launcher.ui.close_all_overlays();
      });
    });
    box_layout(item)->addWidget(tab_box);
    if (tab.id != accounts::kMainTabId) {
      Box* remove = small_icon_button(QString(), "close");
      set_named_child_id(remove, QStringLiteral("remove-tab"), tab.id);
      QObject::connect(remove, &QAbstractButton::clicked, remove, [a, id = tab.id] {
        a([id](Launcher& launcher) {
          launcher.ui.close_all_overlays();
          launcher.ui.confirm_delete_list = id;
        });
      });
      box_layout(item)->addWidget(remove);
    }
    strip_layout->addWidget(item);
  }
  strip_layout->addStretch(1);
  tabs_area = bare_scroll_area(QStringLiteral("account-tabs-scroll"));
  // The page's one tab stop is its search: the strip scrolls by the wheel and its bar.
  tabs_area->setFocusPolicy(Qt::NoFocus);
  tabs_area->setWidgetResizable(true);
  tabs_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tabs_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tabs_area->setWidget(strip);
  new SidewaysWheel(tabs_area);
  // The strip takes its width after this render: a waiting tab is brought into view then.
  QObject::connect(tabs_area->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
                   [this] { bring_requested_tab_into_view(); });
  QObject::connect(tabs_area->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (renders_settling == 0) tabs_scroll = value;
  });
  strip->setAutoFillBackground(false);
  tabs_area->setFixedHeight(strip->sizeHint().height());
  drawn_overflow = l.ui.tabs_overflow;
  box_layout(wrapper)->addWidget(tabs_area);
  if (l.ui.tabs_overflow) {
    // The strip's scroll bar, laid over the room left under the tabs.
    tabs_bar = new QScrollBar(Qt::Horizontal, wrapper);
    tabs_bar->setObjectName(QStringLiteral("account-tabs-scrollbar"));
    // A thin bar without step arrows, in the page's quiet colours.
    tabs_bar->setStyleSheet(QStringLiteral(
        "QScrollBar:horizontal{background:transparent;height:8px;margin:0;}"
        "QScrollBar::handle:horizontal{background:#3C3C48;border-radius:3px;min-width:24px;}"
        "QScrollBar::add-line:horizontal,QScrollBar::sub-line:horizontal{width:0;}"
        "QScrollBar::add-page:horizontal,QScrollBar::sub-page:horizontal{background:transparent;}"));
    QScrollBar* inner = tabs_area->horizontalScrollBar();
    QObject::connect(inner, &QScrollBar::rangeChanged, tabs_bar, [bar = tabs_bar.data()](int min, int max) {
      bar->setRange(min, max);
    });
    QObject::connect(inner, &QScrollBar::valueChanged, tabs_bar, &QScrollBar::setValue);
    QObject::connect(tabs_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    QObject::connect(tabs_area, &QObject::destroyed, tabs_bar, [] {});
    wrapper->installEventFilter(this);
    auto place = [wrapper, bar = tabs_bar.data(), area = tabs_area.data()] {
      bar->setGeometry(area->x(), area->y() + area->height() - 10, area->width(), 8);
      bar->raise();
    };
    QMetaObject::invokeMethod(tabs_bar, place, Qt::QueuedConnection);
    QObject::connect(inner, &QScrollBar::rangeChanged, tabs_bar, place);
  }
  return wrapper;
}

QWidget* AccountsPage::Parts::build_row(const Launcher& l, const accounts::StoredAccount& account,
                                        const std::string& list_id, bool shortcut) {
  const Act a = act();
  const std::string key = row_key(list_id, account.id);
  const bool menu_open = l.ui.account_menu == key;
  BoxStyle row_style;
  row_style.border = rgb(0xFFFFFF, 0x0A);
  row_style.border_width = 1;
  row_style.border_bottom_only = true;
  auto* row = new Box(QString(), row_style);
  set_named_child_id(row, QStringLiteral("account-row"), key);
  row->setProperty("shortcut_row", shortcut);
  // An account whose delete is on its way to the store waits for it, dimmed as a waiting star
  // is: its controls take nothing the delete would leave without an account.
  row->setEnabled(!l.store_change_pending_of("delete", account.id));
  QWidget* stack = column(0, QMargins(0, 0, 0, 1));
  row->row()->addWidget(stack);

  QWidget* line_widget = line(rem(0.5), QMargins(rem(1.25), rem(0.75), rem(1.25), rem(0.75)));
  Box* favorite = button(QString(), QString(), account.favorite ? ButtonVariant::Rose : ButtonVariant::Subtle, true);
  set_named_child_id(favorite, QStringLiteral("favorite"), account.id);
  favorite->setFixedSize(32, 32);
  favorite->row()->setContentsMargins(0, 0, 0, 0);
  favorite->row()->addWidget(new BoxIcon(favorite, account.favorite ? "star-filled" : "star", 16), 0, Qt::AlignCenter);
  favorite->setToolTip(account.favorite ? tr2(l, "Убрать из избранного", "Remove from favorites")
                                        : tr2(l, "В избранное", "Add to favorites"));
  // A star of the account on its way to the store: the star waits for it.
  favorite->setEnabled(!l.store_change_pending_of("favorite", account.id));
  QObject::connect(favorite, &QAbstractButton::clicked, favorite,
                   [a, id = account.id] { a([id](Launcher& launcher) { launcher.toggle_favorite(id); }); });
  box_layout(line_widget)->addWidget(favorite);

  QWidget* cell = column(rem(0.25));
  QWidget* login_line = line(rem(0.5));
  if (shortcut) {
    BoxStyle icon_style;
    icon_style.text = color::kMutedText;
    auto* holder = new Box(QStringLiteral("shortcut-icon"), icon_style);
    holder->setFixedSize(16, 16);
    holder->setAttribute(Qt::WA_TransparentForMouseEvents);
    holder->row()->addWidget(new BoxIcon(holder, "external-link", 16));
    box_layout(login_line)->addWidget(holder);
  }
  auto* login = new TextBlock(to_qt(account.login), 15, 500, color::kText, true);
  login->setObjectName(QStringLiteral("login"));
  box_layout(login_line)->addWidget(login, 1);
  if (accounts::waits_for_password(account)) {
    // Its password could not be read: the row says so until one is entered in the editor.
    auto* missing = new TextBlock(tr2(l, "Нет пароля", "No password"), 13, 500, color::kDangerText, false);
    missing->setObjectName(QStringLiteral("password-missing"));
    missing->setToolTip(tr2(l, "Введите пароль заново в редакторе аккаунта", "Enter the password again in the account editor"));
    box_layout(login_line)->addWidget(missing);
  }
  box_layout(cell)->addWidget(login_line);
  if (!account.comment.empty()) {
    auto* comment = new TextBlock(to_qt(account.comment), 14, 400, color::kMutedText, true);
    comment->setObjectName(QStringLiteral("comment"));
    box_layout(cell)->addWidget(comment);
  }
  box_layout(line_widget)->addWidget(cell, 1);
  TextBlock* server = muted_text(server_label(l, account.server));
  server->setObjectName(QStringLiteral("server"));
  server->setFixedWidth(120);
  box_layout(line_widget)->addWidget(server);

  QWidget* actions = line(rem(0.25));
  actions->setObjectName(QStringLiteral("account-actions"));
  actions->setFixedWidth(kActionsWidth);
  Box* play = icon_button(QString(), "arrow-right", ButtonVariant::Tonal);
  set_named_child_id(play, QStringLiteral("account-play"), account.id);
  play->setToolTip(tr2(l, "Запустить аккаунт", "Launch with this account"));
  QObject::connect(play, &QAbstractButton::clicked, play, [a, id = account.id] {
    a([id](Launcher& launcher) { launcher.play_account(std::string(id)); });
  });
  const std::string* combo = bound_combo(l, account.id);
  Box* bind = bind_chip(l, combo);
  set_named_child_id(bind, QStringLiteral("bind"), account.id);
  // 92 px at least; a longer bound combination takes the room the other actions leave in the
  // column, and where even that cuts it, the whole text shows on hover. The row takes the
  // width of the list's widest chip (see `update_rows`).
  const int bind_room = kActionsWidth - 3 * kActionButton - 3 * rem(0.25);
  const int bind_needed = chip_needed_width(l, combo);
  bind->setFixedWidth(std::max(chip_width, std::clamp(bind_needed, 92, bind_room)));
  if (combo != nullptr && bind_needed > bind_room) bind->setToolTip(to_qt(*combo));
  QObject::connect(bind, &QAbstractButton::clicked, bind, [a, id = account.id] {
    a([id](Launcher& launcher) { launcher.begin_hotkey_capture(std::string(id)); });
  });
  Box* edit = icon_button(QString(), "settings", ButtonVariant::Subtle);
  set_named_child_id(edit, QStringLiteral("edit"), account.id);
  edit->setToolTip(tr2(l, "Редактировать аккаунт", "Edit account"));
  QObject::connect(edit, &QAbstractButton::clicked, edit,
                   [a, id = account.id] { a([id](Launcher& launcher) { launcher.open_account_editor(id); }); });
  Box* more = icon_button(QString(), "ellipsis", ButtonVariant::Secondary);
  set_named_child_id(more, QStringLiteral("more"), account.id);
  more->setToolTip(tr2(l, "Другие действия", "More actions"));
  if (menu_open) fill_open(more);
  QObject::connect(more, &QAbstractButton::pressed, more, [a, key, menu_open] {
    a([key, menu_open](Launcher& launcher) {
      launcher.ui.close_all_overlays();
      if (!menu_open) launcher.ui.account_menu = key;
    });
  });
  for (QWidget* control : std::initializer_list<QWidget*>{play, bind, edit, more}) {
    box_layout(actions)->addWidget(control);
  }
  box_layout(actions)->addStretch(1);
  box_layout(line_widget)->addWidget(actions);
  box_layout(stack)->addWidget(line_widget);
  check::set_layout_check(actions, l.ui.check_layout,
                          [](const check::Frame& f) { return check::check_account_row_actions(f.children); });

  if (l.ui.shortcut_editor == account.id) box_layout(stack)->addWidget(build_shortcut_editor(l, account));
  if (!shortcut && l.ui.move_picker == account.id) box_layout(stack)->addWidget(build_move_picker(l, account));
  return row;
}

QWidget* AccountsPage::Parts::build_menu(const Launcher& l, const accounts::StoredAccount& account,
                                         const std::string& list_id, bool shortcut) {
  const Act a = act();
  Box* card_box = inset_card();
  set_named_child_id(card_box, QStringLiteral("account-menu"), row_key(list_id, account.id));
  card_box->setFixedWidth(kMenuWidth);
  card_box->setAttribute(Qt::WA_NoMousePropagation);
  QWidget* items = column(0, QMargins(rem(0.25), rem(0.25), rem(0.25), rem(0.25)));
  card_box->row()->addWidget(items);
  auto item = [&](const char* name, const QString& text, bool destructive, std::function<void(Launcher&)> action) {
    Box* entry = menu_item(QString(), text, destructive);
    set_named_child_id(entry, QString::fromLatin1(name), account.id);
    QObject::connect(entry, &QAbstractButton::clicked, entry, [a, action] { a(action); });
    box_layout(items)->addWidget(entry);
  };
  const std::string id = account.id;
  item("use", tr2(l, "Выбрать", "Select"), false, [id](Launcher& launcher) {
    launcher.ui.account_menu.reset();
    launcher.select_account(id);
  });
  item("shortcuts", tr2(l, "Ярлыки…", "Shortcuts…"), false, [id](Launcher& launcher) {
    launcher.ui.close_all_overlays();
    launcher.ui.shortcut_editor = id;
  });
  if (!shortcut) {
    item("move", tr2(l, "Перенести…", "Move…"), false, [id](Launcher& launcher) {
      launcher.ui.close_all_overlays();
      launcher.ui.move_picker = id;
    });
  }
  const bool bound = std::ranges::any_of(l.accounts.keybinds, [&](const accounts::StoredBind& b) { return b.id == id; });
  if (bound) {
    item("unbind", tr2(l, "Сбросить клавишу", "Clear shortcut"), false, [id](Launcher& launcher) {
      launcher.ui.account_menu.reset();
      launcher.remove_key_binding(id);
    });
  }
  auto* divider = surface(QStringLiteral("menu-divider"), rgb(0x2E2E36), 0);
  divider->setFixedHeight(1);
  box_layout(items)->addSpacing(rem(0.25));
  box_layout(items)->addWidget(divider);
  box_layout(items)->addSpacing(rem(0.25));
  item("delete", shortcut ? tr2(l, "Убрать ярлык", "Remove shortcut") : tr2(l, "Удалить", "Delete"), !shortcut,
       [id, list_id, shortcut](Launcher& launcher) {
         launcher.ui.account_menu.reset();
         if (shortcut) {
           launcher.toggle_list_shortcut(id, list_id, false);
         } else {
           launcher.ui.close_all_overlays();
           launcher.ui.confirm_delete_account = id;
         }
       });
  card_box->setParent(host);
  card_box->hide();
  return card_box;
}

QWidget* AccountsPage::Parts::build_shortcut_editor(const Launcher& l, const accounts::StoredAccount& account) {
  const Act a = act();
  QWidget* holder = column(0, QMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.5)));
  Box* panel = surface(QStringLiteral("shortcut-editor"), rgb(0xFFFFFF, 0x04), 12);
  box_layout(holder)->addWidget(panel);
  QWidget* inner = column(rem(0.5), QMargins(rem(1), rem(1), rem(1), rem(1)));
  panel->row()->addWidget(inner);
  box_layout(inner)->addWidget(muted_text(tr2(l, "Показывать в списках:", "Show in lists:")));
  auto* options = new QWidget;
  auto* flow = new FlowLayout(options, rem(0.5), rem(0.5), true);
  for (const accounts::StoredTab& tab : l.accounts.tabs) {
    if (tab.id == account.tab_id) continue;
    const bool held = accounts::tab_shortcut_contains(l.accounts, account.id, tab.id);
    Box* option = button(QString(), (held ? QStringLiteral("✓ ") : QStringLiteral("+ ")) + list_display_name(l, tab),
                         ButtonVariant::Secondary, true);
    set_named_child_id(option, QStringLiteral("shortcut-target"), account.id + "/" + tab.id);
    QObject::connect(option, &QAbstractButton::clicked, option, [a, id = account.id, list = tab.id, held] {
      a([id, list, held](Launcher& launcher) { launcher.toggle_list_shortcut(id, list, !held); });
    });
    flow->addWidget(option);
  }
  box_layout(inner)->addWidget(options);
  wrap_within_row(panel, options);
  Box* done = button(QString(), tr2(l, "Готово", "Done"), ButtonVariant::Secondary, true);
  set_named_child_id(done, QStringLiteral("shortcuts-done"), account.id);
  QObject::connect(done, &QAbstractButton::clicked, done,
                   [a] { a([](Launcher& launcher) { launcher.ui.shortcut_editor.reset(); }); });
  box_layout(inner)->addWidget(done, 0, Qt::AlignLeft);
  return holder;
}

QWidget* AccountsPage::Parts::build_move_picker(const Launcher& l, const accounts::StoredAccount& account) {
  const Act a = act();
  QWidget* holder = column(0, QMargins(rem(0.5), rem(0.5), rem(0.5), rem(0.5)));
  Box* panel = surface(QStringLiteral("move-picker"), rgb(0xFFFFFF, 0x04), 12);
  box_layout(holder)->addWidget(panel);
  auto* options = new QWidget;
  auto* flow = new FlowLayout(options, rem(0.5), rem(0.5), true);
  flow->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
  panel->row()->addWidget(options);
  for (const accounts::StoredTab& tab : l.accounts.tabs) {
    if (tab.id == account.tab_id) continue;
    Box* option = button(QString(), list_display_name(l, tab), ButtonVariant::Secondary, true);
    set_named_child_id(option, QStringLiteral("move-target"), account.id + "/" + tab.id);
    QObject::connect(option, &QAbstractButton::clicked, option, [a, id = account.id, list = tab.id] {
      a([id, list](Launcher& launcher) {
        launcher.move_account_to_list(id, list);
        launcher.ui.move_picker.reset();
      });
    });
    flow->addWidget(option);
  }
  Box* cancel = button(QString(), tr2(l, "Отмена", "Cancel"), ButtonVariant::Secondary, true);
  set_named_child_id(cancel, QStringLiteral("move-cancel"), account.id);
  QObject::connect(cancel, &QAbstractButton::clicked, cancel,
                   [a] { a([](Launcher& launcher) { launcher.ui.move_picker.reset(); }); });
  flow->addWidget(cancel);
  wrap_within_row(panel, options);
  return holder;
}

AccountsPage::AccountsPage(std::weak_ptr<Launcher> launcher, QWidget* parent)
    : ModelView(launcher, parent), parts_(std::make_unique<Parts>(*this, launcher)) {
  setObjectName(QStringLiteral("accounts-page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (std::shared_ptr<Launcher> l = launcher.lock()) {
    parts_->search = parts_->make_field(*l->search_input, app::EnterSource::Search, false);
    parts_->fields.login = parts_->make_field(*l->login_input, app::EnterSource::Editor, true);
    parts_->fields.password = parts_->make_field(*l->password_input, app::EnterSource::Editor, true);
    parts_->fields.comment = parts_->make_field(*l->comment_input, app::EnterSource::Editor, true);
    parts_->fields.list_name = parts_->make_field(*l->list_name_input, app::EnterSource::ListName, true);
  }
  qApp->installEventFilter(parts_.get());
}

AccountsPage::~AccountsPage() {
  if (qApp != nullptr) qApp->removeEventFilter(parts_.get());
  // The row list builds its rows through the parts: it goes while they are still here.
  delete parts_->row_list;
  delete parts_->editor;
  delete parts_->prompt;
  delete parts_->menu;
}

void AccountsPage::leave() {
  Parts& p = *parts_;
  if (p.search == nullptr) return;
  // The page is left: its focus goes with it, and its inputs keep no keys for a later visit.
  if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && isAncestorOf(focused)) {
    focused->clearFocus();
  }
  if (p.editor == nullptr && p.prompt == nullptr && p.menu == nullptr) return;
  p.park_fields(false);
  drop(p.menu);
  drop(p.editor);
  drop(p.prompt);
  p.menu_row = nullptr;
  p.pickers = {};
}

void AccountsPage::render(const Launcher& launcher) {
  Parts& p = *parts_;
  if (p.search == nullptr) return;
  QWidget* host = overlay_host();
  if (p.host != host) {
    if (p.host) p.host->removeEventFilter(parts_.get());
    p.host = host;
    host->installEventFilter(parts_.get());
  }
  ++p.renders_settling;
  p.park_fields();
  drop(p.menu);
  drop(p.editor);
  drop(p.prompt);
  p.pickers = {};
  for (AccountField* field : p.all_fields()) {
    field->sync();
  }

  if (p.content == nullptr) {
    p.content = p.build_frame();
    layout()->addWidget(p.content);
  }
  p.refresh(launcher);
  if (host != this) {
    if (!launcher.ui.editor_closed) {
      PickerMenus menus;
      p.editor = build_account_editor(host, launcher, p.act(), p.fields, menus);
      p.pickers = menus;
      // An open picker menu stays at its column while the fields scroll.
      if (auto* fields_area = p.editor->findChild<QScrollArea*>(QStringLiteral("account-editor-fields"))) {
        QObject::connect(fields_area->verticalScrollBar(), &QScrollBar::valueChanged, parts_.get(),
                         [parts = parts_.get()] { parts->place_pickers(); });
      }
      p.editor->show();
      p.editor->raise();
    }
    if (Backdrop* prompt = build_account_prompt(host, launcher, p.act(), p.fields)) {
      p.prompt = prompt;
      prompt->show();
      prompt->raise();
    }
  }
  if (layout() != nullptr) layout()->activate();
  // Shown now rather than by the layout's queued show: until then no input of the page could
  // hold the focus, and a key arriving in between would reach the window (and the account
  // hotkeys) instead of the input. The render ends with the focus where it belongs.
  if (isVisible()) p.content->show();
  for (AccountField* field : p.all_fields()) field->take_pending_focus();
  for (AccountField* field : p.all_fields()) field->restore_focus();
  QMetaObject::invokeMethod(parts_.get(), [parts = parts_.get()] { parts->settle(true); }, Qt::QueuedConnection);
}

}  // namespace mirval::ui
