#pragma once

#include <QLayout>
#include <QList>

namespace mirval::ui {

// A row that wraps onto further lines when its width runs out (unless wrapping is off),
// children centred vertically within their line, inside the layout's contents margins.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing, int line_spacing, bool wrap);
  ~FlowLayout() override;

  // Packs each line against the right end instead of the left one.
  void set_pack_to_end(bool to_end) { to_end_ = to_end; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int spacing_;
  int line_spacing_;
  bool wrap_;
  bool to_end_ = false;
};

}  // namespace mirval::ui
