#pragma once

class QWidget;

namespace mirval::ui {

// After a rebuild of a shown widget: shows the new children now and lays them out. The
// toolkit would show them only once control returns to the event loop, so a paint in
// between would draw the widget without them.
void show_rebuilt(QWidget* widget);

}  // namespace mirval::ui
