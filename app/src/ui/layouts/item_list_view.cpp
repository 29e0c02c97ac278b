/*
 * Shows an ItemListModel as a grid of columns_ columns in stacked sections with headings,
 * computing every rectangle itself from the item height, the spacings and the scroll offset
 * instead of using a built-in layout. Painting and each item's buttons come from the
 * ItemListDelegate set as the item delegate; the selection lives in the controller, and the view
 * only paints it and keeps a current item, remembered by id so that afterReset() can find it again
 * after the model resets. A left press and release on the same button of the same download runs
 * that button; other presses, keys and menus go to the controller through anchor_,
 * runItemAction(), primaryAction() and showItemMenu(). Callers run refresh() or refreshIn() after
 * each controller change.
 */
#include "app/src/ui/layouts/item_list_view.hpp"

#include <QContextMenuEvent>
#include <QCursor>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/item_menu.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {
namespace {

// Room below the last item, as the scrolling columns of the other screens leave.
constexpr int bottomMargin = 8;
// The running bars of the shown items move at about 30 frames a second.
constexpr int animationMs = 33;
// Between the items and the vertical scroll bar while it shows.
constexpr int scrollBarGap = 8;

// The tooltip for one of an item's buttons; the action button shows the label its action would
// have for this download.
QString partToolTip(ItemPart part, const DownloadItem& item) {
    switch (part) {
        case ItemPart::action:
            return itemAction(item).label;
        case ItemPart::folder:
            return QStringLiteral("Show in folder");
        case ItemPart::more:
            return QStringLiteral("More");
        case ItemPart::none:
            break;
    }
    return {};
}

}  // namespace

// ---- ItemListDelegate -----------------------------------------------------------------------

bool ItemListDelegate::animates(const DownloadItem&) const {
    // By default no item animates, and headings take no height and draw nothing.
    return false;
}

int ItemListDelegate::headingHeight(const QFont&) const {
    return 0;
}

void ItemListDelegate::paintHeading(QPainter&, const QRect&, const QFont&, const QString&) const {}

const DownloadItem* ItemListDelegate::itemOf(const QModelIndex& index) {
    // Null for an index of any model other than an ItemListModel.
    const auto* model = qobject_cast<const ItemListModel*>(index.model());
    return model != nullptr ? model->item(index.row()) : nullptr;
}

bool ItemListDelegate::isHovered(const QStyleOptionViewItem& option, const QModelIndex& index,
                                 ItemPart part) {
    const auto* view = qobject_cast<const ItemListView*>(option.widget);
    // False when the option comes from a widget other than an ItemListView.
    return view != nullptr && view->hoveredRow() == index.row() && view->hoveredPart() == part;
}

bool ItemListDelegate::isDown(const QStyleOptionViewItem& option, const QModelIndex& index,
                              ItemPart part) {
    const auto* view = qobject_cast<const ItemListView*>(option.widget);
    // pressedPart() itself answers none unless the pointer still rests on the pressed part.
    return view != nullptr && view->pressedPart(index.row()) == part;
}

// ---- ItemListView: set-up -------------------------------------------------------------------

ItemListView::ItemListView(DownloadsController& controller, int itemHeight, QWidget* parent)
    : QAbstractItemView(parent)
    , controller_(controller)
    , model_(new ItemListModel(controller, this))
    , itemHeight_(itemHeight)
    , anchor_([this](std::int64_t from, std::int64_t to) {
        // The anchor asks for the ids of the rows from one download's row to another's, read
        // through the model's current rows.
        return idsOfRows(model_->rowOf(from), model_->rowOf(to),
                         [this](int row) { return model_->item(row)->id; });
    })
    , animation_(new QTimer(this)) {
    setModel(model_);
    // After each reset the view finds its current item again by id and recomputes its scroll
    // range.
    connect(model_, &QAbstractItemModel::modelReset, this, &ItemListView::afterReset);
    // The controller owns the selection; the view shows it and moves only its current item.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QAbstractItemView { background: transparent; border: none; }"));
    // Single shot: paintEvent() starts it only when an animated item was painted, so the frames
    // stop once no shown item animates.
    animation_->setSingleShot(true);
    animation_->setInterval(animationMs);
    connect(animation_, &QTimer::timeout, this, [this] {
        // Repaints only the areas of animated items collected by the last paints, then starts a
        // fresh collection.
        viewport()->update(animated_);
        animated_ = QRegion();
    });
}

void ItemListView::refreshIn(QStackedWidget& stack, EmptyState& empty) {
    // The list is refreshed even while the empty state shows, so the model and selection are
    // current when items return.
    if (controller_.visibleCount() == 0) {
        empty.refresh();
        stack.setCurrentWidget(&empty);
    } else {
        stack.setCurrentWidget(this);
    }
    refresh();
}

void ItemListView::refresh() {
    model_->refresh();
    // The selection is painted from the controller; a change repaints what is shown.
    if (controller_.selection() != shownSelection_) {
        shownSelection_ = controller_.selection();
        viewport()->update();
    }
}

void ItemListView::setColumns(int columns) {
    // At least one column, since the line and column arithmetic divides by columns_.
    columns = std::max(1, columns);
    if (columns != columns_) {
        columns_ = columns;
        // The content height depends on the column count, so the scroll range is recomputed.
        updateGeometries();
        viewport()->update();
    }
}

void ItemListView::setSpacing(int columnSpacing, int rowSpacing) {
    columnSpacing_ = columnSpacing;
    rowSpacing_ = rowSpacing;
    updateGeometries();
    viewport()->update();
}

void ItemListView::refreshShown() {
    // Repaints unconditionally, unlike refresh(), which repaints only when the selection changed.
    shownSelection_ = controller_.selection();
    viewport()->update();
}

const std::vector<ItemListView::Section>& ItemListView::sections() const {
    return model_->sections();
}

ItemListDelegate* ItemListView::listDelegate() const {
    return qobject_cast<ItemListDelegate*>(itemDelegate());
}

const DownloadItem* ItemListView::itemAt(int row) const {
    return model_->item(row);
}

// ---- geometry -------------------------------------------------------------------------------
// Sections stack top to bottom: a heading (when the list has sections), then the section's items
// in lines of `columns_`; one spacing follows every heading and every line.

namespace {

int sectionCount(const std::vector<ItemListView::Section>& sections) {
    // A list without headings is laid out as one section.
    return std::max<int>(1, static_cast<int>(sections.size()));
}

}  // namespace

int ItemListView::sectionOf(int row) const {
    // A linear scan: the last section starting at or before `row`; rows before section 1, and
    // every row of a list without headings, fall in section 0.
    int section = 0;
    for (int s = 1; s < static_cast<int>(sections().size()); ++s) {
        if (sections()[static_cast<std::size_t>(s)].firstRow <= row) {
            section = s;
        }
    }
    return section;
}

int ItemListView::sectionFirstRow(int section) const {
    const std::vector<Section>& all = sections();
    const int count = model_->rowCount();
    if (all.empty()) {
        // Without headings, section 0 starts at row 0 and every later section at the row count, so
        // section 0 spans all rows.
        return section == 0 ? 0 : count;
    }
    if (section >= static_cast<int>(all.size())) {
        return count;
    }
    return std::clamp(all[static_cast<std::size_t>(section)].firstRow, 0, count);
}

int ItemListView::sectionRows(int section) const {
    // Lines rounded up: 5 items in 2 columns take 3 lines.
    const int items = std::max(0, sectionFirstRow(section + 1) - sectionFirstRow(section));
    return (items + columns_ - 1) / columns_;
}

int ItemListView::sectionTop(int section) const {
    // Each section starts where the one above ends, computed recursively down to section 0.
    return section == 0 ? 0 : sectionEnd(section - 1);
}

int ItemListView::sectionItemsTop(int section) const {
    int top = sectionTop(section);
    if (!sections().empty()) {
        const ItemListDelegate* delegate = listDelegate();
        // Heading room and one spacing, but only when the list has headings.
        top += (delegate != nullptr ? delegate->headingHeight(font()) : 0) + rowSpacing_;
    }
    return top;
}

int ItemListView::sectionEnd(int section) const {
    // Every line adds the item height and one spacing, including the last line.
    return sectionItemsTop(section) + sectionRows(section) * (itemHeight_ + rowSpacing_);
}

int ItemListView::contentHeight() const {
    if (model_->rowCount() == 0) {
        return 0;
    }
    // The spacing after the last line is dropped and the bottom margin added. Example: no
    // headings, 5 items, 2 columns, item height 60, spacing 10: the section ends at 3 × 70 = 210,
    // and the content is 210 − 10 + 8 = 208 pixels.
    return sectionEnd(sectionCount(sections()) - 1) - rowSpacing_ + bottomMargin;
}

int ItemListView::columnWidth() const {
    const int width = viewport()->width();
    return std::max(0, (width - columnSpacing_ * (columns_ - 1)) / columns_);
}

QRect ItemListView::contentRect(int row) const {
    const int section = sectionOf(row);
    const int first = sectionFirstRow(section);
    const int k = row - first;
    const int line = k / columns_;
    const int column = k % columns_;
    // Columns share the width evenly; the extra pixels go to the columns at the right.
    const int width = viewport()->width() + columnSpacing_;
    // Example: viewport 300 wide, spacing 10, 3 columns: the width taken is 310, column 0 runs 0
    // to 93, column 1 103 to 196, column 2 206 to 300, so the last column is 94 wide and the
    // others 93.
    const int left = column * width / columns_;
    const int right = (column + 1) * width / columns_ - columnSpacing_;
    // The line within the section, measured from the section's first item line in content
    // coordinates.
    const int top = sectionItemsTop(section) + line * (itemHeight_ + rowSpacing_);
    return {left, top, right - left, itemHeight_};
}

QRect ItemListView::contentHeadingRect(int section) const {
    // Lists without headings, and sections out of range, have no heading rectangle.
    if (sections().empty() || section < 0 || section >= static_cast<int>(sections().size())) {
        return {};
    }
    const ItemListDelegate* delegate = listDelegate();
    const int height = delegate != nullptr ? delegate->headingHeight(font()) : 0;
    return {0, sectionTop(section), viewport()->width(), height};
}

QRect ItemListView::headingRect(int section) const {
    // Content coordinates shifted by the scroll position into viewport coordinates.
    return contentHeadingRect(section).translated(0, -verticalOffset());
}

QRect ItemListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model_) {
        return {};
    }
    return contentRect(index.row()).translated(0, -verticalOffset());
}

QModelIndex ItemListView::indexAt(const QPoint& point) const {
    // The point in content coordinates.
    const int y = point.y() + verticalOffset();
    const int count = model_->rowCount();
    const int pitch = itemHeight_ + rowSpacing_;
    // The first section that ends below the point holds it.
    for (int s = 0; s < sectionCount(sections()); ++s) {
        if (y >= sectionEnd(s)) {
            continue;
        }
        const int within = y - sectionItemsTop(s);
        // Example: pitch 70, item height 60: 65 pixels into the items is the spacing between the
        // first and second line.
        if (within < 0 || within % pitch >= itemHeight_) {
            return {};  // a heading or the spacing
        }
        const int first = sectionFirstRow(s);
        // The first row of the line under the point.
        const int lineStart = first + within / pitch * columns_;
        for (int column = 0; column < columns_ && lineStart + column < count; ++column) {
            const int row = lineStart + column;
            // A short last line ends the section; the rows after it belong to the next section.
            if (sectionOf(row) != s) {
                break;
            }
            const QRect rect = contentRect(row);
            // A point in the spacing between columns matches no item.
            if (point.x() >= rect.left() && point.x() <= rect.right()) {
                return model_->index(row);
            }
        }
        return {};
    }
    return {};
}

int ItemListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

void ItemListView::updateGeometries() {
    QAbstractItemView::updateGeometries();
    const int visibleHeight = viewport()->height();
    verticalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setPageStep(visibleHeight);
    const int overflow = std::max(0, contentHeight() - visibleHeight);
    // Scrolling ends when the last content pixel reaches the bottom of the viewport; content
    // shorter than the viewport cannot scroll.
    verticalScrollBar()->setRange(0, overflow);
    // While the bar shows, the items keep a gap to it instead of running under its edge.
    const int gap = overflow > 0 ? scrollBarGap : 0;
    // Set only on a change, since new margins resize the viewport.
    if (viewportMargins().right() != gap) {
        setViewportMargins(0, 0, gap, 0);
    }
}

void ItemListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid()) {
        return;
    }
    QRect rect = contentRect(index.row());
    // The first items of a section bring their heading along.
    const int section = sectionOf(index.row());
    // An item on the first line of its section starts exactly at the section's item top.
    if (!sections().empty() && rect.top() == sectionItemsTop(section)) {
        rect.setTop(sectionTop(section));
    }
    const int top = verticalOffset();
    const int height = viewport()->height();
    // With EnsureVisible an item already fully in view leaves the position unchanged; the scroll
    // bar keeps any value within its range.
    int value = top;
    switch (hint) {
        case PositionAtTop:
            value = rect.top();
            break;
        case PositionAtBottom:
            value = rect.bottom() + 1 - height;
            break;
        case PositionAtCenter:
            value = rect.center().y() - height / 2;
            break;
        case EnsureVisible:
            if (rect.top() < top) {
                value = rect.top();
            } else if (rect.bottom() >= top + height) {
                value = rect.bottom() + 1 - height;
            }
            break;
    }
    verticalScrollBar()->setValue(value);
}

QModelIndex ItemListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
    const int count = model_->rowCount();
    if (count == 0) {
        return {};
    }
    const QModelIndex current = currentIndex();
    if (!current.isValid()) {
        // The first item on screen.
        const int pitch = itemHeight_ + rowSpacing_;
        // Probes the left column every half pitch down the viewport; when none hits, row 0.
        for (int y = 0; y < viewport()->height(); y += pitch / 2) {
            const QModelIndex at = indexAt(QPoint(0, y));
            if (at.isValid()) {
                return at;
            }
        }
        return model_->index(0);
    }
    const int row = current.row();
    // Example: a viewport 350 high with pitch 70 holds 5 lines; with 3 columns a page moves 15
    // rows.
    const int linesPerPage = std::max(1, viewport()->height() / (itemHeight_ + rowSpacing_));
    int target = row;
    switch (cursorAction) {
        case MoveUp:
            target = row - columns_;
            break;
        case MoveDown:
            target = row + columns_;
            break;
        case MoveLeft:
        case MovePrevious:
            target = row - 1;
            break;
        case MoveRight:
        case MoveNext:
            target = row + 1;
            break;
        case MovePageUp:
            target = std::max(0, row - linesPerPage * columns_);
            break;
        case MovePageDown:
            target = std::min(count - 1, row + linesPerPage * columns_);
            break;
        case MoveHome:
            target = 0;
            break;
        case MoveEnd:
            target = count - 1;
            break;
    }
    // Arrows past either end keep the current item; the page keys, Home and End are already held
    // within the list.
    if (target < 0 || target >= count) {
        return current;
    }
    return model_->index(target);
}

void ItemListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    const DownloadItem* item = current.isValid() ? itemAt(current.row()) : nullptr;
    // Kept by id, since rows change on every reset.
    currentId_ = item != nullptr ? item->id : -1;
    if (previous.isValid()) {
        updateRow(previous.row());
    }
    if (restoringCurrent_) {
        // The same item after a new list: no scrolling to it.
        if (current.isValid()) {
            updateRow(current.row());
        }
        return;
    }
    // The base handling, which scrolls to the new current item.
    QAbstractItemView::currentChanged(current, previous);
}

void ItemListView::afterReset() {
    // A reset leaves no current index; the same download, if still listed, becomes current again
    // without a selection update.
    if (currentId_ >= 0) {
        const int row = model_->rowOf(currentId_);
        if (row >= 0) {
            restoringCurrent_ = true;
            selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::NoUpdate);
            restoringCurrent_ = false;
        } else {
            // The download has left the list, so none is current.
            currentId_ = -1;
        }
    }
    updateGeometries();
    viewport()->update();
    // The rows may have moved under a resting pointer.
    followPointer();
}

void ItemListView::followPointer() {
    if (!viewport()->underMouse()) {
        // A pointer outside the viewport hovers nothing.
        setHover(-1, ItemPart::none);
        return;
    }
    const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
    const QModelIndex index = indexAt(at);
    setHover(index.isValid() ? index.row() : -1,
             index.isValid() ? partAt(index.row(), at) : ItemPart::none);
}

void ItemListView::scrollContentsBy(int dx, int dy) {
    QAbstractItemView::scrollContentsBy(dx, dy);
    // The items move under a resting pointer: the hover goes with what is now under it.
    followPointer();
}

// ---- buttons --------------------------------------------------------------------------------

std::vector<ItemButton> ItemListView::buttonsAt(int row, bool hovered) const {
    const DownloadItem* item = itemAt(row);
    const ItemListDelegate* delegate = listDelegate();
    if (item == nullptr || delegate == nullptr) {
        return {};
    }
    // The buttons are laid out in the row's viewport rectangle and depend on whether the download
    // is selected.
    return delegate->buttons(*item, visualRect(model_->index(row)), hovered,
                             controller_.selection().contains(item->id));
}

std::vector<ItemButton> ItemListView::buttonsOf(int row) const {
    // The buttons shown differ for the hovered row.
    return buttonsAt(row, row == hoveredRow_);
}

QRect ItemListView::buttonRect(int row, ItemPart part) const {
    for (const ItemButton& button : buttonsOf(row)) {
        if (button.part == part) {
            return button.rect;
        }
    }
    return {};
}

ItemPart ItemListView::partAt(int row, const QPoint& point) const {
    // A point on the row puts the pointer over it, which shows the buttons of a hovered row.
    for (const ItemButton& button : buttonsAt(row, true)) {
        if (button.rect.contains(point)) {
            return button.part;
        }
    }
    return ItemPart::none;
}

ItemPart ItemListView::pressedPart(int row) const {
    const DownloadItem* item = itemAt(row);
    // The pressed look holds only while the pointer rests on the same part of the same download;
    // sliding off drops it and coming back restores it.
    if (item == nullptr || item->id != pressedId_ || row != hoveredRow_ ||
        hoveredPart_ != pressedPart_) {
        return ItemPart::none;
    }
    return pressedPart_;
}

void ItemListView::runPart(int row, ItemPart part) {
    const DownloadItem* found = itemAt(row);
    if (found == nullptr) {
        return;
    }
    // A copy: the actions notify, and the refresh that follows replaces the rows.
    const DownloadItem item = *found;
    switch (part) {
        case ItemPart::action:
            runItemAction(controller_, item);
            break;
        case ItemPart::folder:
            showInFolder(fullPath(item));
            break;
        case ItemPart::more: {
            // Below the button, taken before the selection changes the rows.
            const QPoint below = viewport()->mapToGlobal(buttonRect(row, part).bottomLeft());
            if (!controller_.selection().contains(item.id)) {
                controller_.select(item.id);
            }
            // The window parents the menu.
            showItemMenu(window(), controller_, item, below);
            break;
        }
        case ItemPart::none:
            break;
    }
}

void ItemListView::updateRow(int row) {
    if (row >= 0 && row < model_->rowCount()) {
        // Rows out of range, such as -1 for none, repaint nothing.
        viewport()->update(visualRect(model_->index(row)));
    }
}

void ItemListView::setHover(int row, ItemPart part) {
    // No repaint and no cursor change when the hover is unchanged.
    if (row == hoveredRow_ && part == hoveredPart_) {
        return;
    }
    const int before = hoveredRow_;
    hoveredRow_ = row;
    hoveredPart_ = part;
    // The row losing the hover and the row gaining it both repaint.
    updateRow(before);
    updateRow(row);
    if (part != ItemPart::none) {
        // The hand shows only over a button.
        viewport()->setCursor(Qt::PointingHandCursor);
    } else {
        viewport()->unsetCursor();
    }
}

// ---- painting -------------------------------------------------------------------------------

bool ItemListView::showsFocusMark() const {
    // The focus mark shows only after keyboard use, never after a pointer press.
    return hasFocus() && keyboardFocus_ && currentIndex().isValid();
}

void ItemListView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    // The bounding rectangle chooses the lines to look at; the region, which items to paint
    // (changed items far apart make a large rectangle of a few small areas).
    const QRect area = event->rect();
    const QRegion region = event->region();
    const int offset = verticalOffset();
    const int count = model_->rowCount();
    ItemListDelegate* delegate = listDelegate();
    // Holds the rows painted by this pass.
    painted_.clear();
    if (delegate == nullptr || count == 0) {
        return;
    }
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int pitch = itemHeight_ + rowSpacing_;
    const int currentRow = currentIndex().isValid() ? currentIndex().row() : -1;

    for (int s = 0; s < sectionCount(sections()); ++s) {
        const int itemsTop = sectionItemsTop(s) - offset;
        const int lines = sectionRows(s);
        if (!sections().empty()) {
            const QRect heading = headingRect(s);
            // Headings paint wherever they meet the region, even when the section's items are
            // skipped.
            if (region.intersects(heading)) {
                delegate->paintHeading(painter, heading, font(),
                                       sections()[static_cast<std::size_t>(s)].heading);
            }
        }
        // Sections wholly above or below the area are skipped.
        if (itemsTop + lines * pitch <= area.top() || itemsTop > area.bottom()) {
            continue;
        }
        // Only the lines that meet the area to paint.
        const int firstLine = std::max(0, (area.top() - itemsTop) / pitch);
        const int lastLine = std::min(lines - 1, (area.bottom() - itemsTop) / pitch);
        const int first = sectionFirstRow(s);
        const int end = sectionFirstRow(s + 1);
        for (int line = firstLine; line <= lastLine; ++line) {
            for (int column = 0; column < columns_; ++column) {
                const int row = first + line * columns_ + column;
                // The last line of a section may be short.
                if (row >= std::min(end, count)) {
                    break;
                }
                const QModelIndex index = model_->index(row);
                option.rect = visualRect(index);
                // Items inside the bounding rectangle but outside the region are not painted.
                if (!region.intersects(option.rect)) {
                    continue;
                }
                option.index = index;
                option.state = QStyle::State_Enabled;
                if (row == hoveredRow_) {
                    option.state |= QStyle::State_MouseOver;
                }
                if (row == currentRow && hasFocus()) {
                    option.state |= QStyle::State_HasFocus;
                }
                const DownloadItem& item = *itemAt(row);
                if (controller_.selection().contains(item.id)) {
                    option.state |= QStyle::State_Selected;
                }
                delegate->paint(&painter, option, index);
                painted_.push_back(row);
                if (row == currentRow && showsFocusMark()) {
                    // The current-row mark is drawn over the delegate's painting, with the
                    // delegate's corner radius.
                    Brand::drawCurrentRow(painter, QRectF(option.rect), delegate->cornerRadius());
                }
                if (delegate->animates(item)) {
                    // Collected for the next animation frame.
                    animated_ += option.rect;
                }
            }
        }
    }
    // A running timer is not restarted; areas added meanwhile repaint on its timeout.
    if (!animated_.isEmpty() && !animation_->isActive()) {
        animation_->start();
    }
}

// ---- pointer --------------------------------------------------------------------------------

bool ItemListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::ToolTip: {
            auto* help = static_cast<QHelpEvent*>(event);
            const QModelIndex index = indexAt(help->pos());
            const ItemPart part =
                index.isValid() ? partAt(index.row(), help->pos()) : ItemPart::none;
            // Away from a button no tooltip shows, and any shown one is hidden.
            if (part == ItemPart::none) {
                QToolTip::hideText();
                event->ignore();
                return true;
            }
            QToolTip::showText(help->globalPos(), partToolTip(part, *itemAt(index.row())),
                               viewport(), buttonRect(index.row(), part));
            return true;
        }
        case QEvent::Leave:
            // The pointer left the viewport: no hover and no hand cursor.
            setHover(-1, ItemPart::none);
            break;
        default:
            break;
    }
    return QAbstractItemView::viewportEvent(event);
}

void ItemListView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Pointer use hides the keyboard focus mark.
    if (keyboardFocus_) {
        keyboardFocus_ = false;
        updateRow(currentIndex().row());
    }
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const DownloadItem* found = index.isValid() ? itemAt(index.row()) : nullptr;
    if (found == nullptr) {
        return;
    }
    // A copy, as the selection changes below may replace the rows.
    const DownloadItem item = *found;
    const ItemPart part = partAt(index.row(), at);
    if (event->button() == Qt::LeftButton && part != ItemPart::none) {
        // A button of the item: it acts on release, without selecting the item.
        pressedId_ = item.id;
        pressedPart_ = part;
        // The button shows pressed at once.
        setHover(index.row(), part);
        updateRow(index.row());
        return;
    }
    // Only a lone left button selects; a left press while another button is held does nothing.
    if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton) {
        setCurrentIndex(index);
        // On the press itself, so the first click of a double click selects too.
        anchor_.choose(controller_, item.id, event->modifiers());
        return;
    }
    // A right press opens the menu at once, so contextMenuEvent() acts only on keyboard requests.
    if (event->button() == Qt::RightButton) {
        setCurrentIndex(index);
        openMenu(index.row(), event->globalPosition().toPoint());
    }
}

void ItemListView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    setHover(index.isValid() ? index.row() : -1,
             index.isValid() ? partAt(index.row(), at) : ItemPart::none);
}

void ItemListView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Only the release of a left press that began on a button acts.
    if (event->button() != Qt::LeftButton || pressedPart_ == ItemPart::none) {
        return;
    }
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const DownloadItem* item = index.isValid() ? itemAt(index.row()) : nullptr;
    const ItemPart pressed = pressedPart_;
    // Runs only when released on the same part of the same download, found by id; dragging off
    // cancels.
    const bool same =
        item != nullptr && item->id == pressedId_ && partAt(index.row(), at) == pressed;
    // Cleared before running, since the part's action can refresh the rows.
    pressedId_ = -1;
    pressedPart_ = ItemPart::none;
    if (index.isValid()) {
        updateRow(index.row());
    }
    if (same) {
        runPart(index.row(), pressed);
    }
}

void ItemListView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (!index.isValid() || event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    if (partAt(index.row(), at) != ItemPart::none) {
        // A second press of a button, as a button takes it.
        mousePressEvent(event);
        return;
    }
    event->accept();
    const DownloadItem item = *itemAt(index.row());
    // A double click on the item outside its buttons runs its primary action; the first press
    // already selected it.
    primaryAction(controller_, item);
}

std::optional<DownloadItem> ItemListView::selectForMenu(int row) {
    const DownloadItem* found = itemAt(row);
    if (found == nullptr) {
        return std::nullopt;
    }
    // A copy: selecting notifies, and the refresh that follows may replace the rows.
    DownloadItem item = *found;
    // A download inside the selection keeps the whole selection for the menu.
    if (!controller_.selection().contains(item.id)) {
        controller_.select(item.id);
    }
    return item;
}

void ItemListView::openMenu(int row, const QPoint& globalPos) {
    if (const std::optional<DownloadItem> item = selectForMenu(row)) {
        showItemMenu(this, controller_, *item, globalPos);
    }
}

// ---- keyboard -------------------------------------------------------------------------------

void ItemListView::focusInEvent(QFocusEvent* event) {
    // Tab, Backtab and shortcuts show the focus mark, a pointer hides it, and any other reason
    // keeps the previous state.
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        keyboardFocus_ = true;
    } else if (reason == Qt::MouseFocusReason) {
        keyboardFocus_ = false;
    }
    // Sets the first item on screen as the current one when there is none.
    QAbstractItemView::focusInEvent(event);
    updateRow(currentIndex().row());
}

void ItemListView::focusOutEvent(QFocusEvent* event) {
    QAbstractItemView::focusOutEvent(event);
    updateRow(currentIndex().row());
}

bool ItemListView::moveFocus(QKeyEvent* event) {
    static constexpr std::pair<int, CursorAction> moves[] = {
        {Qt::Key_Up, MoveUp},       {Qt::Key_Down, MoveDown},     {Qt::Key_Left, MoveLeft},
        {Qt::Key_Right, MoveRight}, {Qt::Key_PageUp, MovePageUp}, {Qt::Key_PageDown, MovePageDown},
        {Qt::Key_Home, MoveHome},   {Qt::Key_End, MoveEnd},
    };
    // Only the eight navigation keys move; any other key is left to keyPressEvent().
    const auto* move = std::find_if(std::begin(moves), std::end(moves),
                                    [&](const auto& entry) { return entry.first == event->key(); });
    if (move == std::end(moves)) {
        return false;
    }
    const CursorAction action = move->second;
    // Without a current item any navigation key goes to the first item on screen.
    const QModelIndex target = currentIndex().isValid() ? moveCursor(action, event->modifiers())
                                                        : moveCursor(MoveNext, {});
    if (!target.isValid()) {
        // An empty list still consumes the key.
        return true;
    }
    const std::optional<std::int64_t> from =
        currentId_ >= 0 ? std::optional(currentId_) : std::nullopt;
    // Moves the current item without touching the selection model; currentChanged() then scrolls
    // to it.
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
    // The selection follows the focus unless Ctrl holds it; Shift extends it.
    if (const DownloadItem* item = itemAt(target.row())) {
        anchor_.moveTo(controller_, from, item->id, event->modifiers());
    }
    return true;
}

void ItemListView::openMenuFromKeyboard() {
    QModelIndex index = currentIndex();
    if (!index.isValid()) {
        // Without a current item the menu opens for the first item on screen, which becomes
        // current.
        index = moveCursor(MoveNext, {});
        if (!index.isValid()) {
            return;
        }
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    scrollTo(index);
    const std::optional<DownloadItem> item = selectForMenu(index.row());
    if (!item) {
        return;
    }
    // Below the item's "More" button as a press of it would open it, else below the item.
    const int shownRow = model_->rowOf(item->id);
    QRect anchor = buttonRect(shownRow, ItemPart::more);
    // An empty rectangle: the delegate shows no "More" button for that row.
    if (anchor.isEmpty()) {
        anchor = visualRect(model_->index(shownRow));
    }
    showItemMenu(this, controller_, *item, viewport()->mapToGlobal(anchor.bottomLeft()));
}

void ItemListView::keyPressEvent(QKeyEvent* event) {
    if (!keyboardFocus_) {
        // Any key shows the focus mark.
        keyboardFocus_ = true;
        updateRow(currentIndex().row());
    }
    // The keypad flag is dropped so that the keypad's Enter counts as an unmodified Enter.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (moveFocus(event)) {
        event->accept();
        return;
    }
    const int key = event->key();
    // The Menu key or Shift+F10 opens the current item's menu.
    if (key == Qt::Key_Menu || (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        event->accept();
        openMenuFromKeyboard();
        return;
    }
    const DownloadItem* current = currentIndex().isValid() ? itemAt(currentIndex().row()) : nullptr;
    if (current != nullptr && key == Qt::Key_Space &&
        (modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier ||
         modifiers == Qt::ShiftModifier)) {
        event->accept();
        // Space picks the current item, with Ctrl or Shift passed on to the anchor.
        anchor_.choose(controller_, current->id, modifiers);
        return;
    }
    if (current != nullptr && modifiers == Qt::NoModifier &&
        (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        // A copy, since the action can refresh the rows.
        const DownloadItem item = *current;
        primaryAction(controller_, item);
        return;
    }
    // Everything else (Tab, Escape, the window's shortcuts) goes on to the parents.
    event->ignore();
}

void ItemListView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // The pointer's right press has opened the menu already; the keyboard's Menu key may come
    // as this event on some platforms.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        openMenuFromKeyboard();
    }
}

}  // namespace quillmar::ui
