#pragma once

#include <QAbstractButton>

#include <optional>
#include <string>
#include <string_view>

#include "app/ui/colors.h"

class QHBoxLayout;

namespace mirval::ui {

// The look a kit element shows: from the pointer, or forced (the gallery draws every look).
enum class Look { Rest, Hover, Pressed };

struct BoxStyle {
  Rgba fill;
  Rgba hover_fill;
  Rgba pressed_fill;
  Rgba text;
  Rgba hover_text;
  Rgba pressed_text;
  Rgba border;
  int border_width = 0;
  bool border_bottom_only = false;
  qreal radius = 0;
  // Corners left square on one side, for elements joined edge to edge into one group.
  bool square_left = false;
  bool square_right = false;
  bool reacts = false;            // hover and pressed styles (and clicks) apply
  bool pointing_hand = true;      // a reacting element shows the pointing hand over it
  bool underline_on_hover = false;
};

// One kit element: a rounded surface that fills and colours itself by its look and lays its
// children out in a row. Labels and icons inside follow its text colour.
class Box : public QAbstractButton {
  Q_OBJECT

 public:
  Box(const QString& id, const BoxStyle& style, QWidget* parent = nullptr);

  const BoxStyle& box_style() const { return style_; }
  void set_box_style(const BoxStyle& style);
  QHBoxLayout* row() const;

  Look look() const;
  void force_look(std::optional<Look> look);
  // The player reaches the element with Tab and presses it with Space or Enter; it draws its
  // focus mark while it has the keys. Elements are out of the Tab order unless they ask.
  void reach_by_tab();
  QColor fill_color() const;
  QColor text_color() const;
  bool underlined() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void refresh_enabled_look();

  BoxStyle style_;
  std::optional<Look> forced_;
};

// A one-line text in a kit element, drawn in the element's text colour. Elided text ends in
// "…" when the row is narrower than the text; a text that is not elided is never cut.
class BoxLabel : public QWidget {
  Q_OBJECT

 public:
  BoxLabel(Box* owner, const QString& text, const QFont& font, int line_height, bool elide);

  QString text() const { return text_; }
  QString shown_text() const;
  bool elides() const { return elide_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Box* owner_;
  QString text_;
  int line_height_;
  bool elide_;
};

// An icon of the icon source drawn square in the element's text colour.
class BoxIcon : public QWidget {
  Q_OBJECT

 public:
  BoxIcon(Box* owner, std::string_view name, int size);
  const std::string& name() const { return name_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Box* owner_;
  std::string name_;
  int size_;
  // The icon as last drawn, kept until the owner's colour or the screen's ratio changes.
  QImage drawn_;
  QColor drawn_color_;
  qreal drawn_ratio_ = 0;
};

}  // namespace mirval::ui
