#pragma once

// Model objects behind the views' text inputs and scroll areas. The launcher owns them and
// shares them with the views that bind to them; operations change them here and the bound
// widgets follow at the next redraw.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core_dump.h"

namespace mirval::app {

class TextInput {
 public:
  explicit TextInput(bool masked = false) : masked_(masked) {}

  const std::string& value() const { return value_; }
  const std::string& placeholder() const { return placeholder_; }
  bool masked() const { return masked_; }

  void set_value(std::string value) {
    // A masked input holds a password the player types: from then on no crash may dump it.
    if (masked_ && !value.empty()) platform::keep_secrets_out_of_core_dumps();
    value_ = std::move(value);
  }
  void set_placeholder(std::string_view placeholder) { placeholder_ = placeholder; }
  void clear() { value_.clear(); }

 private:
  std::string value_;
  std::string placeholder_;
  bool masked_ = false;
};

// A scroll position and the scroll requests for the next layout.
class ScrollHandle {
 public:
  // Scroll to the end (or to an item) at the next layout.
  void scroll_to_bottom() { to_bottom_ = true; }
  void scroll_to_item(std::size_t index) { to_item_ = index; }
  // The view takes the pending requests when it lays out.
  bool take_scroll_to_bottom() { return std::exchange(to_bottom_, false); }
  std::optional<std::size_t> take_scroll_to_item() { return std::exchange(to_item_, std::nullopt); }

 private:
  bool to_bottom_ = false;
  std::optional<std::size_t> to_item_;
};

}  // namespace mirval::app
