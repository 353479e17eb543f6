// The main window's key handling: a running key capture, the folder prompt, Escape, Ctrl+F
// and the account key combinations.

#include <fmt/format.h>

#include <algorithm>

#include "app/model/keys.h"
#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/account_queries.h"
#include "core/accounts/key_combo.h"
#include "core/common/ascii_case.h"
#include "core/common/data_folder.h"

namespace mirval::app {
namespace {

// Decides what a key press in the main window does. on_key_down offers it in a fixed order: a
// running capture, the folder prompt, Escape, Ctrl+F, then the account combinations, with open
// overlays and the editor blocking the last two. dispatch_account_hotkey either binds the press to
// the captured account or starts the account already bound to it. The remaining methods track
// which text input holds the keys.
bool is_bare_modifier(std::string_view key) {
  return key == "alt" || key == "win" || key == "meta" || key == "shift" || key == "control";
}

}  // namespace

// Joins the modifiers in a fixed order and puts the key last, so Ctrl+Shift+K gives "ctrl+shift+k"
// whichever was pressed first. parse_key_combo has the final word, and its error is what a capture
// shows the player.
std::expected<std::string, std::string> keystroke_text(const KeyPress& press) {
  std::string text;
  auto part = [&](std::string_view name) {
    if (!text.empty()) text += '+';
    text += name;
  };
  if (press.ctrl) part("ctrl");
  if (press.alt) part("alt");
  if (press.shift) part("shift");
  if (press.meta) part("meta");
  // A space is spelled out, as the bare character would be hard to tell from an empty part.
  part(press.key == " " ? std::string("space") : ascii_lowercase(press.key));
  return accounts::parse_key_combo(text);
}

const accounts::StoredAccount* bound_account_for_keystroke(const accounts::AccountsStore& store,
                                                           const KeyPress& press, bool text_input_focused) {
  if (text_input_focused) return nullptr;
  std::expected<std::string, std::string> combo = keystroke_text(press);
  if (!combo) return nullptr;
  return accounts::account_for_combo(store, *combo);
}

void Launcher::begin_hotkey_capture(const std::string& account_id) {
  hotkey_capture = account_id;
  ui.accounts_notice = std::string(msg::kPressCombination);
  services_.window->redraw();
}

bool Launcher::dispatch_account_hotkey(const KeyPress& press) {
  std::string key = ascii_lowercase(press.key);
  // Modifiers arrive as presses of their own on the way to a combination, so they neither end a
  // capture nor count as a failed one.
  if (is_bare_modifier(key)) return false;
  // A held key repeats its key-down: only the press itself binds or starts an account, so a
  // key held over the end of a capture does not start the account it was just bound to.
  if (press.repeat) return hotkey_capture.has_value();
  if (hotkey_capture) {
    if (key == "escape") {
      hotkey_capture.reset();
      ui.accounts_notice = std::string(msg::kBindingCancelled);
    } else if (std::expected<std::string, std::string> combo = keystroke_text(press); !combo) {
      // The capture stays on after a refused combination, so the player can try another at once.
      ui.accounts_notice = combo.error();
    } else {
      // The capture ends before the store operation starts, and the id is moved to a local that
      // the callbacks copy.
      std::string account_id = *std::exchange(hotkey_capture, std::nullopt);
      const auto bound = std::ranges::find(accounts.accounts, account_id, &accounts::StoredAccount::id);
      run_store_operation(
          StoreChangeId(StoreAction::Bind, account_id, bound != accounts.accounts.end() ? bound->login : account_id),
          [account_id, typed = *combo](const auto& folder) { return accounts::bind_key_combo(folder, account_id, typed); },
          [account_id, typed = *combo](Launcher& self, accounts::AccountsStore next) {
            // The combination is read back from the new store, where its spelling may differ from
            // the typed one; the typed text is the fallback.
            std::string shown = typed;
            for (const accounts::StoredBind& bind : next.keybinds) {
              if (bind.id == account_id) shown = bind.combo;
            }
            self.refresh_tray_menu(std::move(next));
            self.ui.accounts_notice = fmt::format(fmt::runtime(msg::kBound), shown);
            self.services_.window->redraw();
          });
    }
    services_.window->redraw();
    return true;
  }
  if (key == "escape") return false;
  const accounts::StoredAccount* account =
      bound_account_for_keystroke(accounts, press, services_.window->text_input_focused());
  if (!account) return false;
  play_account(account->id);
  return true;
}

bool Launcher::on_key_down(const KeyPress& press) {
  // A key typed right after an input was asked to take the focus belongs to that input.
  services_.window->settle_focus();
  if (hotkey_capture) return dispatch_account_hotkey(press);
  std::string key = ascii_lowercase(press.key);
  if (pending_folder) {
    // While a folder waits for an answer, other keys go no further, so no account can be started
    // behind the prompt.
    if (key != "escape") return false;
    pending_folder.reset();
    pending_folder_not_empty = false;
    services_.window->redraw();
    return true;
  }
  if (key == "escape") {
    ui.handle_escape();
    if (ui.editor_closed) give_keys(nullptr);
    services_.window->redraw();
    // False although the press was acted on, unlike the other handled keys.
    return false;
  }
  if (ui.any_overlay_open() || !ui.editor_closed || exit_after_stop || update_prompt_open) return false;
  // An account bound to Ctrl+F takes precedence: the search is skipped and the press falls through
  // to the account lookup.
  if (key == "f" && press.ctrl && !press.alt && !press.shift && !press.meta &&
      !accounts::account_for_combo(accounts, "ctrl+f")) {
    set_page(LauncherPage::Accounts);
    give_keys(search_input.get());
    services_.window->redraw();
    return true;
  }
  return dispatch_account_hotkey(press);
}

void Launcher::give_keys(const TextInput* input) {
  keys_input = input;
  services_.window->focus(input);
}

// Records a focus change that has already happened, so unlike give_keys it does not ask the window
// to move the focus.
void Launcher::keys_moved(const TextInput* input) { keys_input = input; }

// keys_input may still name an input whose page, list form or editor has since closed. It is
// returned only while that place is open, otherwise the result is null.
const TextInput* Launcher::input_with_keys() const {
  if (keys_input == nullptr || ui.page != LauncherPage::Accounts) return nullptr;
  if (keys_input == search_input.get()) return keys_input;
  if (keys_input == list_name_input.get()) return ui.create_list_open ? keys_input : nullptr;
  const bool editor_input =
      keys_input == login_input.get() || keys_input == password_input.get() || keys_input == comment_input.get();
  return editor_input && !ui.editor_closed ? keys_input : nullptr;
}

}  // namespace mirval::app
