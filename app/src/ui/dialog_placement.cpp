#include "app/src/ui/dialog_placement.hpp"

#include <QWidget>

namespace quillmar::ui {

QWidget* dialogParent(QWidget* context) {
    return context != nullptr ? context->window() : nullptr;
}

}  // namespace quillmar::ui
