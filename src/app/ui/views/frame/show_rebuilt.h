#pragma once

class QWidget;

namespace mirval::ui {

// After a rebuild of a shown widget: shows the new children now and lays them and the
// ancestors out. The toolkit would do both only once control returns to the event loop, so
// a paint in between would draw the widget without its children or squeezed. Keys that waited
// on the widget over the rebuild go on to the control that took their place (rebuild_keys.h).
void show_rebuilt(QWidget* widget);

// The second half of that for a widget that shows its new children itself: lays it and the
// ancestors out now, without a walk over its children.
void lay_out_now(QWidget* widget);

}  // namespace mirval::ui
