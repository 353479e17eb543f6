#pragma once

#include <QLayout>
#include <QList>

namespace mirval::ui {

// A row that wraps onto further lines when its width runs out (unless wrapping is off),
// children centred vertically within their line.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing, int line_spacing, bool wrap);
  ~FlowLayout() override;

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
};

}  // namespace mirval::ui
