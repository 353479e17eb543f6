#pragma once

#include <QString>

#include <string_view>

#include "app/ui/kit/box.h"
#include "app/ui/kit/button_palette.h"

namespace mirval::ui {

// The shared widget kit. Every builder shapes and colours one element, names it with its
// element id (the widget's object name) and returns it; callers add children and listeners.

// A push button: 32 px high, 10 px side padding, radius 8, 14 px text of weight 500. An empty
// label adds no label child.
Box* button(const QString& id, const QString& label, ButtonVariant variant, bool enabled);
// A 32 x 32 button without label holding a 16 px icon.
Box* icon_button(const QString& id, std::string_view icon, ButtonVariant variant);
// A 24 x 24 Subtle button with radius 6 holding a 12 px icon.
Box* small_icon_button(const QString& id, std::string_view icon);

// A full-width menu row, 28 px high; destructive rows are pale red.
Box* menu_item(const QString& id, const QString& label, bool destructive);
// A menu row whose children spread to both ends; a selected one is filled and ends in a check.
Box* menu_option(const QString& id, const QString& label, bool selected);
// An underlined tab, 36 px high, always with a 2 px bottom border (transparent unless selected).
Box* tab_button(const QString& id, const QString& label, bool selected);
// The row that holds tabs, wrapping onto further lines unless `wrap` is off.
QWidget* tab_strip(bool wrap = true);
// A full-width Subtle button with the label at the left and a switch at the right.
Box* toggle_row(const QString& id, const QString& label, bool on, bool enabled);
// The card surface (radius 12) and the raised inset surface (radius 8, with a shadow).
Box* card();
Box* inset_card();
// A pill label, 20 px high, never cut; highlighted ones are crimson.
Box* badge(const QString& label, bool highlighted);

}  // namespace mirval::ui
