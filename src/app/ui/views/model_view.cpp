/*
 * Hands the parent to QWidget and keeps a weak launcher reference.
 */
#include "app/ui/views/model_view.h"

#include <utility>

namespace mirval::ui {

ModelView::ModelView(std::weak_ptr<app::Launcher> launcher, QWidget* parent)
    : QWidget(parent), launcher_(std::move(launcher)) {}

}  // namespace mirval::ui
