#pragma once
// Pointing at the cards and rows of an ItemListView as a person does: where an item or one of its
// buttons is on screen (scrolled into view first), hovering it, and the tooltip it shows.

#include <QHelpEvent>
#include <QPoint>
#include <QTest>
#include <QToolTip>

#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui::test_support {

// A point of item `row` (`offset` from its top-left corner) in the view's viewport, the item
// scrolled into view.
inline QPoint itemPoint(ItemListView& view, int row, QPoint offset) {
    const QModelIndex index = view.model()->index(row, 0);
    view.scrollTo(index);
    return view.visualRect(index).topLeft() + offset;
}

// The centre of button `part` of item `row`, the item scrolled into view.
inline QPoint buttonPoint(ItemListView& view, int row, ItemPart part) {
    view.scrollTo(view.model()->index(row, 0));
    return view.buttonRect(row, part).center();
}

// Moves the pointer over `point` of the viewport.
inline void hover(ItemListView& view, QPoint point) {
    QTest::mouseMove(view.viewport(), point);
    QCoreApplication::processEvents();
}

// The tooltip the viewport shows for the pointer resting at `point`, or empty.
inline QString toolTipAt(ItemListView& view, QPoint point) {
    // A tooltip fades out rather than going at once: a marker shown first tells a hidden tip
    // from a shown one.
    const QString marker = QStringLiteral("(no tooltip)");
    const QPoint global = view.viewport()->mapToGlobal(point);
    QToolTip::showText(global, marker, view.viewport());
    QHelpEvent event(QEvent::ToolTip, point, global);
    QCoreApplication::sendEvent(view.viewport(), &event);
    const QString text = QToolTip::text();
    QToolTip::hideText();
    return text == marker ? QString() : text;
}

}  // namespace quillmar::ui::test_support
