// A render repaints only what changed: the window's pixels after a model change equal those
// of a full repaint, so no element is left showing its old state.

#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "main_window_fixture.h"

namespace mirval::app::test {
namespace {

// The largest difference of one colour channel between two images of one size.
int largest_difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 255;
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return largest;
}

class RepaintTest : public MainWindowTest {
 protected:
  // The window's pixels as last painted on the screen (its backing store), without painting.
  QImage on_screen() const {
    return window_->screen()->grabWindow(window_->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  }
};

TEST_F(RepaintTest, ChangedElementsRepaintThemselves) {
  launcher_->client_folder = client_.path();
  launcher_->status = "Проверка файлов клиента";
  refresh();
  struct Change {
    const char* name;
    std::function<void(Launcher&)> apply;
  };
  const std::vector<Change> changes = {
      {"status", [](Launcher& l) { l.status = "12/40000: system/data_004.dat"; }},
      {"job starts", [this](Launcher&) { set_job(10, false, false, false); }},
      {"percent and status", [](Launcher& l) {
         l.job_percent = 57;
         l.status = "22800/40000: textures/set_11/tex_015.utx";
       }},
      {"paused", [this](Launcher&) { set_job(57, true, false, false); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const QImage before = on_screen();
    change.apply(*launcher_);
    refresh();
    const QImage rendered = on_screen();
    EXPECT_GT(largest_difference(before, rendered), 2);
    window_->repaint();
    // Clipped and whole paints of the scaled artwork may round one step apart.
    EXPECT_LE(largest_difference(rendered, on_screen()), 2);
  }
}

}  // namespace
}  // namespace mirval::app::test
