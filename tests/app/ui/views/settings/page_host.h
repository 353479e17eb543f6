#pragma once

// A page of the main window alone in a shown offscreen top-level widget, over the real
// launcher model built with the fakes of its outside services. The test renders the page
// after each change, as the window does when the model asks for a redraw.

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "app/model/launcher_fixture.h"
#include "app/ui/kit/box.h"
#include "app/ui/theme.h"
#include "app/ui/ui_test_app.h"

namespace mirval::ui::test {

template <class Page>
class PageTest : public app::test::LauncherTest {
 public:
  void SetUp() override {
    LauncherTest::SetUp();
    mirval::test::ensure_ui_app();
    static bool fonts = (setup_ui_fonts(*qApp, false), true);
    (void)fonts;
  }
  void TearDown() override {
    host_.reset();
    launcher_.reset();
    LauncherTest::TearDown();
  }

  // Builds the launcher (unless the test already did) and shows the page `width` px wide.
  void open(int width = 890, int height = 600) {
    if (!launcher_) launcher_ = build();
    host_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new Page(launcher_->weak(), host_.get());
    layout->addWidget(page_);
    host_->resize(width, height);
    host_->show();
    redraw();
  }

  void redraw() {
    page_->render(*launcher_);
    settle();
  }

  // Lets dropped widgets go and layouts finish.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  template <class W = QWidget>
  W* find(const QString& name) const {
    return host_->findChild<W*>(name);
  }
  Box* box(const QString& name) const { return find<Box>(name); }
  // The label of a kit element.
  static QString label_of(const QWidget* element) {
    const auto* label = element ? element->findChild<BoxLabel*>() : nullptr;
    return label ? label->text() : QString();
  }

  std::shared_ptr<app::Launcher> launcher_;
  std::unique_ptr<QWidget> host_;
  Page* page_ = nullptr;
};

}  // namespace mirval::ui::test
