#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace mirval::ui {

// (Neither declares Q_OBJECT: look them up by name and dynamic_cast.)

// One line of plain text: never markup, cut with "…" when it is narrower than its text
// (if it elides), drawn at a fixed line height.
class TextLine : public QWidget {
 public:
  TextLine(const QString& id, const QFont& font, int line_height, const QColor& color, bool elide,
           QWidget* parent = nullptr);

  void set_text(const QString& text);
  QString text() const { return text_; }
  // The text as drawn at the current width.
  QString shown_text() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
  int line_height_;
  bool elide_;
};

// Plain text that wraps onto as many lines as its width needs: at word boundaries, or
// anywhere (for paths that have no blanks).
class TextBlock : public QWidget {
 public:
  TextBlock(const QString& id, const QString& text, const QFont& font, const QColor& color, bool wrap_anywhere,
            QWidget* parent = nullptr);

  QString text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int flags() const;
  QString text_;
  QColor color_;
  bool wrap_anywhere_;
};

}  // namespace mirval::ui
