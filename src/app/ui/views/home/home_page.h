#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <array>
#include <future>

#include "app/ui/views/model_view.h"

class QPainter;
class QRectF;

namespace mirval::ui {

class TextLine;

// The state of the running job as the progress bar shows it.
enum class HomeJobState { Stopping, Paused, SelfUpdate, Updating };
HomeJobState home_job_state(const app::Launcher& launcher);
// The percent the bar shows: never above 99.
int shown_percent(const app::Launcher& launcher);

// Paints the progress fill: a rounded rectangle from the canvas's left edge over `percent`
// of its width, rose while the job runs and grey while it is paused.
void paint_progress_fill(QPainter& painter, const QRectF& canvas, bool paused, int percent);

// The home page's background layers: the artwork covering the window, a shade from the left
// and a fade under the header. The frame puts them first into the window, under everything.
class HomeBackground : public QWidget {
 public:
  explicit HomeBackground(QWidget* parent = nullptr);
  ~HomeBackground() override;
  // Reads only the layout self-check flag: while it is set the layers carry their check.
  void render(const app::Launcher& launcher);
  // The layers' rectangles in the order they are painted: artwork, shade, top fade.
  std::array<QRect, 3> layers() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The three layers as one image at the size shown, kept until that size changes.
  const QImage& layers_for(QSize size, qreal ratio);
  QImage layers_;
  // The first size's layers, drawn on a thread of their own while the window is still being
  // built, so that the first frame only copies them.
  std::future<QImage> first_;
  QSize first_size_;
  qreal first_ratio_ = 0;
};

// The home page: the server's hero, the client's play and update controls with the job's
// progress, the status line and the links to the service's site.
class HomePage : public ModelView {
 public:
  explicit HomePage(std::weak_ptr<app::Launcher> launcher, QWidget* parent = nullptr);
  void render(const app::Launcher& launcher) override;

 private:
  void build(const app::Launcher& launcher);

  QString built_;
  QWidget* name_row_ = nullptr;
  QWidget* actions_ = nullptr;
  QWidget* update_button_ = nullptr;
  TextLine* status_ = nullptr;
  TextLine* percent_ = nullptr;
  QWidget* fill_ = nullptr;
};

}  // namespace mirval::ui
