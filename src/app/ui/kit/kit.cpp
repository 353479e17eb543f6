/*
 * Builds small styled elements as Box widgets: a BoxStyle is filled in, a Box is made from it,
 * then its size, margins and row children are set. Builders layer on each other: icon_box and
 * toggle_row start from button, menu_option from menu_item, and each adjusts the result. States
 * such as selected or on are fixed at build time, so a change means building the element anew or
 * restyling it. Apart from the switch's parts, elements are made without a parent, so the caller
 * must place them.
 */
#include "app/ui/kit/kit.h"

#include <QHBoxLayout>

#include "app/ui/kit/box_shadow.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/theme.h"

namespace mirval::ui {
namespace {

// Far above half the height of the boxes that use it (20 or 14 px), so one value serves them all.
constexpr int kPill = 9999;

// `enabled` only decides whether the style reacts; the colours are the same either way. Pressed
// text reuses the hover colour.
BoxStyle button_style(ButtonVariant variant, bool enabled) {
  const ButtonPalette p = button_palette(variant);
  BoxStyle s;
  s.fill = p.background;
  s.hover_fill = p.hover_background;
  s.pressed_fill = p.active_background;
  s.text = p.text;
  s.hover_text = p.hover_text;
  s.pressed_text = p.hover_text;
  if (variant == ButtonVariant::Secondary) {
    s.border = kSecondaryBorder;
    s.border_width = 1;
  }
  s.radius = 8;
  s.reacts = enabled;
  s.underline_on_hover = variant == ButtonVariant::Plain;
  return s;
}

// An empty label adds nothing, which icon_box relies on: it passes an empty text through button so
// that the icon is the only child.
void add_label(Box* box, const QString& label, const QFont& font, int line_height, bool elide) {
  if (label.isEmpty()) return;
  box->row()->addWidget(new BoxLabel(box, label, font, line_height, elide));
}

// Text keeps one colour at rest, hovered and pressed, so only the fill shows the change.
BoxStyle menu_style(bool destructive) {
  BoxStyle s;
  s.text = destructive ? color::kDangerText : color::kText;
  s.hover_text = s.text;
  s.pressed_text = s.text;
  s.hover_fill = destructive ? color::kDanger : color::kMuted;
  s.pressed_fill = destructive ? color::kDangerPressed : color::kPressed;
  s.radius = 6;
  s.reacts = true;
  // Menu rows keep the pointer of the menu they sit in.
  s.pointing_hand = false;
  return s;
}

Box* icon_box(const QString& id, std::string_view icon, ButtonVariant variant, int size,
              int icon_size, qreal radius) {
  Box* box = button(id, QString(), variant, true);
  BoxStyle s = box->box_style();
  s.radius = radius;
  box->set_box_style(s);
  box->setFixedSize(size, size);
  // The 10 px side margins from button would leave just 24 - 20 = 4 px for the 12 px icon of a
  // small button.
  box->row()->setContentsMargins(0, 0, 0, 0);
  box->row()->addWidget(new BoxIcon(box, icon, icon_size), 0, Qt::AlignCenter);
  return box;
}

}  // namespace

Box* button(const QString& id, const QString& label, ButtonVariant variant, bool enabled) {
  auto* box = new Box(id, button_style(variant, enabled));
  box->setEnabled(enabled);
  box->setFixedHeight(32);
  // As wide as its content; a caller's maximum width makes the label end in "…".
  box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  box->row()->setContentsMargins(10, 0, 10, 0);
  box->row()->setSpacing(rem(0.375));
  box->row()->setAlignment(Qt::AlignCenter);
  add_label(box, label, ui_font(14, 500), 20, true);
  return box;
}

Box* icon_button(const QString& id, std::string_view icon, ButtonVariant variant) {
  return icon_box(id, icon, variant, 32, 16, 8);
}

Box* small_icon_button(const QString& id, std::string_view icon) {
  return icon_box(id, icon, ButtonVariant::Subtle, 24, 12, 6);
}

Box* menu_item(const QString& id, const QString& label, bool destructive) {
  auto* box = new Box(id, menu_style(destructive));
  box->setFixedHeight(28);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  box->row()->setContentsMargins(rem(0.5), 0, rem(0.5), 0);
  box->row()->setSpacing(rem(0.5));
  box->row()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QFont font = ui_font(14, 400);
  add_label(box, label, font, QFontMetrics(font).height(), true);
  return box;
}

Box* menu_option(const QString& id, const QString& label, bool selected) {
  Box* box = menu_item(id, label, false);
  // menu_item aligns its row to the left; clearing that lets the layout use the full width, and
  // the stretch then pushes later children to the far end.
  box->row()->setAlignment(Qt::Alignment());
  box->row()->addStretch(1);
  if (selected) {
    BoxStyle s = box->box_style();
    s.fill = color::kMuted;
    box->set_box_style(s);
    box->row()->addWidget(new BoxIcon(box, "check", 16), 0, Qt::AlignVCenter);
  }
  return box;
}

Box* tab_button(const QString& id, const QString& label, bool selected) {
  BoxStyle s;
  s.text = selected ? color::kText : color::kMutedText;
  s.hover_text = color::kText;
  s.pressed_text = color::kText;
  s.border = selected ? color::kText : kTransparent;
  s.border_width = 2;
  s.border_bottom_only = true;
  s.reacts = true;
  auto* box = new Box(id, s);
  box->setFixedHeight(36);
  box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  box->row()->setContentsMargins(0, 0, 0, 2);
  box->row()->setAlignment(Qt::AlignCenter);
  const QFont font = ui_font(14, 500);
  // The line height is 14 * 1.2 = 16.8, rounded to 17.
  add_label(box, label, font, qRound(14 * 1.2), true);
  return box;
}

QWidget* tab_strip(bool wrap) {
  auto* strip = new QWidget;
  strip->setObjectName(QStringLiteral("tab-strip"));
  // The layout installs itself on the strip, its parent, which then owns it, so the pointer is not
  // kept.
  new FlowLayout(strip, rem(1.25), rem(0.25), wrap);
  return strip;
}

Box* toggle_row(const QString& id, const QString& label, bool on, bool enabled) {
  Box* row = button(id, label, ButtonVariant::Subtle, enabled);
  BoxStyle s = row->box_style();
  // Only the resting text changes; hover and pressed text stay those of the Subtle palette.
  s.text = color::kText;
  row->set_box_style(s);
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->row()->setAlignment(Qt::Alignment());
  row->row()->addStretch(1);

  BoxStyle track_style;
  track_style.fill = on ? color::kAccent : color::kMuted;
  track_style.radius = kPill;
  auto* track = new Box(QStringLiteral("switch"), track_style, row);
  track->setFixedSize(36, 20);
  // Margins of 3 leave 30 x 14 px, as high as the knob, which sits at x = 3 when off and at 36 - 3
  // - 14 = 19 when on.
  track->row()->setContentsMargins(3, 3, 3, 3);
  BoxStyle knob_style;
  knob_style.fill = color::kText;
  knob_style.radius = kPill;
  auto* knob = new Box(QStringLiteral("knob"), knob_style, track);
  knob->setFixedSize(14, 14);
  track->row()->addWidget(knob, 0, on ? Qt::AlignRight : Qt::AlignLeft);
  // Clicks on the switch pass through to the row, so the whole row acts as one control.
  track->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->row()->addWidget(track, 0, Qt::AlignVCenter);
  return row;
}

Box* card() {
  BoxStyle s;
  s.fill = color::kCard;
  s.radius = 12;
  auto* box = new Box(QStringLiteral("card"), s);
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return box;
}

Box* inset_card() {
  BoxStyle s;
  s.fill = color::kInset;
  s.radius = 8;
  auto* box = new Box(QStringLiteral("inset-card"), s);
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The shadow gets the fill's radius so that their corners match. A widget owns its effect and
  // holds just one, so setting another deletes this shadow.
  box->setGraphicsEffect(large_shadow(s.radius, box));
  return box;
}

Box* badge(const QString& label, bool highlighted) {
  BoxStyle s;
  s.fill = highlighted ? color::kAccent : color::kMuted;
  s.text = highlighted ? color::kText : color::kMutedText;
  s.hover_text = s.text;
  s.pressed_text = s.text;
  s.radius = kPill;
  auto* box = new Box(QStringLiteral("badge"), s);
  box->setFixedHeight(20);
  box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  const int padding = highlighted ? 8 : 7;
  box->row()->setContentsMargins(padding, 0, padding, 0);
  box->row()->setAlignment(Qt::AlignCenter);
  if (highlighted) {
    add_label(box, label, ui_font(12, 500), 16, false);
  } else {
    add_label(box, label, ui_font(11, 600), 11, false);
  }
  return box;
}

}  // namespace mirval::ui
