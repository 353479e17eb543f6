#pragma once

#include <QAbstractButton>
#include <QObject>

#include <memory>
#include <utility>

#include "app/ui/kit/kit.h"

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

// Runs `action` with the launcher on each click of `button`, unless the launcher is gone.
// A button drawn disabled gets no listener.
template <class Action>
void on_click(QAbstractButton* button, std::weak_ptr<app::Launcher> weak, Action action) {
  if (!button->isEnabled()) return;
  QObject::connect(button, &QAbstractButton::clicked, button,
                   [weak = std::move(weak), action = std::move(action)]() mutable {
                     if (std::shared_ptr<app::Launcher> launcher = weak.lock()) action(*launcher);
                   });
}

// Takes every child widget and the layout off `widget` at once (the widgets are deleted once
// control returns to the event loop, so a handler that triggered the rebuild is safe); keys
// held inside wait on `widget` for the control that takes their place (rebuild_keys.h).
void clear_widget(QWidget* widget);

// The colours of a button variant, for a kit element whose variant follows the state.
BoxStyle variant_style(ButtonVariant variant);

// A kit button with a label of its own size (the large home buttons), or with an icon after
// or before the label.
Box* sized_button(const QString& id, const QString& label, ButtonVariant variant, bool enabled, int text_size,
                  int line_height);

}  // namespace mirval::ui
