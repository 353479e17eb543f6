#pragma once

// The keys over a rebuild. A view that rebuilds a part of itself (a row of buttons drawn
// anew with other labels, "Показать ещё" turning into "Загружаем…" and back) takes down the
// control that has the keys: the toolkit would hand them to the next control in the Tab order,
// wherever it stands, as if the player had pressed Tab. Here they wait on the widget being
// rebuilt instead, and go to the control of the same name once the rebuild brings one that can
// take them; a rebuild that brings none (a button drawn disabled) leaves them waiting for the
// next. The page around does not scroll to either.

class QWidget;

namespace mirval::ui {

// Before `host` takes down `old` (one of its children, or everything in it when `old` is the
// host itself): keys held by `old` or a control inside it wait on `host`.
void hold_keys_over_rebuild(QWidget* host, const QWidget* old);

// After `host` was rebuilt and its new children shown: keys waiting on it go to the control
// named as the one that had them, if it is enabled and a Tab stop; else they wait on.
void hand_keys_on(QWidget* host);

// Keys are being moved by the two calls above: the move is no player's step to a control.
bool keys_moving_over_rebuild();

}  // namespace mirval::ui
