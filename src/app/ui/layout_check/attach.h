#pragma once

// Attaching layout checks to widgets. While the view state's `check_layout` flag is set
// (the "--ui-preview-check-layout" preview), a view attaches a check to each element whose
// layout it promises; the check then runs before every paint of that element, once its
// layout has placed the children, and a broken promise ends the program at once: the
// message and the source position of the broken condition go to standard error and the
// process ends with `kFailureStatus`, saving nothing. Without the flag nothing is attached
// and painting is untouched.
//
// A view attaches in its render(), so that the values it hands over stay current:
//
//   set_layout_check(row, launcher.ui.check_layout, [running = launcher.job_running()](const Frame& f) {
//     return check_client_actions(f.children, running);
//   });
//
// Checks that need more than the child rectangles (a tab strip's tabs, a text layout)
// read them from `Frame::element` or from widgets they capture.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/ui/layout_check/checks.h"
#include "app/ui/layout_check/geometry.h"

namespace mirval::ui::layout_check {

inline constexpr int kFailureStatus = 101;

// What an attached check receives at each paint of its element.
struct Frame {
  QWidget* element = nullptr;
  // The children's rectangles in window coordinates (logical pixels), in the view's order.
  std::vector<Rect> children;
  // The window's content size, and its root text size (the window font's pixel size).
  Viewport viewport;
  float rem = 0;
};

using Check = std::function<Outcome(const Frame& frame)>;
// The element's children in the order the check expects them.
using ChildList = std::function<std::vector<QWidget*>(QWidget* element)>;

// The default child list: the visible widgets of the element's layout in layout order
// (nested layouts flattened), or its visible child widgets in creation order when it has
// no layout.
std::vector<QWidget*> layout_children(QWidget* element);

// A widget's rectangle in its window's coordinates.
Rect window_bounds(const QWidget* widget);

// Attaches `check` to `element`, replacing a check attached to it before. The children
// are taken with `children`, or with `layout_children` when it is empty.
void attach_layout_check(QWidget* element, Check check, ChildList children = {});
// Takes the element's check away (nothing when it has none).
void detach_layout_check(QWidget* element);
// Attaches while `enabled` (the view state's `check_layout`), detaches otherwise.
void set_layout_check(QWidget* element, bool enabled, Check check, ChildList children = {});

// Runs the element's attached check now, as a paint would; false when it has none.
bool run_layout_check(QWidget* element);

// "<message>\n  at <file>:<line>:<column>" — what a failure writes to standard error.
std::string failure_text(const Failure& failure);
// Writes the failure text and a line end to standard error and ends the process with
// `kFailureStatus` without running any exit handling.
[[noreturn]] void stop_on_failure(const Failure& failure);

}  // namespace mirval::ui::layout_check
