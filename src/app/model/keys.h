#pragma once

// Key presses as the main window delivers them, and their combination texts.

#include <expected>
#include <string>

#include "core/accounts/accounts_store.h"

namespace mirval::app {

struct KeyPress {
  std::string key;  // the key's name: "a", "f5", "escape", " " ...
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;  // the platform (Windows) key
  bool repeat = false;  // a key-down the keyboard sends again while the key is held
};

// The stored form of a key press: "ctrl", "alt", "shift", "meta" as held and the
// lower-cased key ("space" for a blank), normalised; the refusal text otherwise.
std::expected<std::string, std::string> keystroke_text(const KeyPress& press);

// The account bound to the key press; none while a text input has the focus.
const accounts::StoredAccount* bound_account_for_keystroke(const accounts::AccountsStore& store,
                                                           const KeyPress& press, bool text_input_focused);

}  // namespace mirval::app
