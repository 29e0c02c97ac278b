/*
 * Draws the classic table of downloads through a model, a header, a delegate and a view that share
 * one column layout. The model holds only the ids of the controller's visible rows. On refresh it
 * either resets, repaints just the rows that changed, or does nothing, depending on whether the
 * ids and the controller's change serial moved. The header turns clicks into controller sort
 * requests and paints the active sort. The delegate paints every cell from the download itself,
 * including an indeterminate bar timed by its own clock. The view takes over mouse and keys: it
 * drives the controller's selection through an anchor, keeps a keyboard row by id, paints selected
 * rows under the cells and the keyboard ring over them, and sizes columns with tableColumnWidths.
 */
#include "app/src/ui/download_table.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/item_menu.hpp"
#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {
namespace {

// Widths shared by header and rows, so that titles stand over their cells. The tile column
// carries the row's left padding, the added column its right padding, and the progress and
// status columns the gap of 20 in front of them.
constexpr int rowPadding = 12;
// Fixed column widths: tile 54, name 0 (computed from what is left), size 100, progress 220,
// status 210, added 102.
constexpr int tileSize = 30;
constexpr int columnGap = 20;
constexpr int labelWidth = 54;
constexpr int columnWidths[tableColumnCount] = {
    rowPadding + tileSize + 12, 0, 100, columnGap + 200, columnGap + 190, 90 + rowPadding};
// The progress column down to a short bar; then without a bar, the percentage alone.
constexpr int progressLeastWithBar = columnGap + 48 + 8 + labelWidth;
// 20 + 54 = 74: just the gap and the percentage label, with no bar.
constexpr int progressLeast = columnGap + labelWidth;
// The status column keeps room for its longest title ("Retrying at 00:00:00").
constexpr int statusLeast = columnGap + 150 + 8;
// Below this the bar is left out and the cell shows only the percentage.
constexpr int barLeast = 24;
// The corner radius of the selected and the keyboard's row marks.
constexpr qreal rowMarkRadius = 8;

// Size and Added are right-aligned in both the header and the cells, so their titles line up with
// their values.
bool rightAligned(int column) {
    return column == sizeColumn || column == addedColumn;
}

// The part of a cell that holds its content, without the padding and gaps carried by the
// column.
QRect contentRect(int column, const QRect& cell) {
    // Strips the padding and gaps the column carries, so header text and cell content start at the
    // same x. For example, a progress cell at x 400 has content from x 420.
    switch (column) {
        case tileColumn:
            return cell.adjusted(rowPadding, 0, 0, 0);
        case progressColumn:
            return cell.adjusted(columnGap, 0, 0, 0);
        case statusColumn:
            // Last in the compact table: keep its text off the edge.
            return cell.adjusted(columnGap, 0, -8, 0);
        case addedColumn:
            return cell.adjusted(0, 0, -rowPadding, 0);
        case nameColumn:
            return cell.adjusted(0, 0, -8, 0);
        default:
            return cell;
    }
}

// Takes the font by value and returns the changed copy; the caller's font is untouched.
QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

void drawLine(QPainter& p, const QRect& rect, const QString& text, const QFont& font,
              const QColor& color, Qt::Alignment align) {
    p.setFont(font);
    p.setPen(color);
    // Elided to the rect's width, so a long text ends in an ellipsis instead of running into the
    // next column.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width());
    // Vertical centring is added to whatever horizontal alignment the caller passes, and the text
    // is kept on one line.
    p.drawText(rect, static_cast<int>(align | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

}  // namespace

// Starts at 11 px and steps down to 10, then 9, while the detail is wider than `width`. A detail
// still too wide at 9 px stays at 9, and drawLine then elides it.
QFont statusDetailFont(const QFont& base, const QString& detail, int width) {
    QFont font = sized(base, 11);
    for (int pixels = 10; pixels >= 9 && QFontMetrics(font).horizontalAdvance(detail) > width;
         --pixels) {
        font = sized(base, pixels);
    }
    return font;
}

// Only the width of the rect matters; the status column loses 20 in front and 8 behind, so 210
// gives 182.
int statusTextWidth(int columnWidth) {
    return contentRect(statusColumn, QRect(0, 0, columnWidth, 1)).width();
}

// Compact mode zeroes Size and Added, leaving 54 + 220 + 210 = 484 for the fixed columns. If the
// name then lacks 150, progress drops to its least of 130 (90 taken) and status gives 32 down to
// 178. Since 28 is still lacking, progress falls to 74 with no bar, and the name ends 28 above its
// least.
std::array<int, tableColumnCount> tableColumnWidths(int width, bool compact) {
    std::array<int, tableColumnCount> widths{};
    for (int column = 0; column < tableColumnCount; ++column) {
        widths[static_cast<std::size_t>(column)] = columnWidths[column];
    }
    if (compact) {
        widths[sizeColumn] = 0;
        widths[addedColumn] = 0;
    }
    // Recomputed on each call because giveWay changes the widths it sums.
    const auto name = [&] {
        return width - (widths[tileColumn] + widths[sizeColumn] + widths[progressColumn] +
                        widths[statusColumn] + widths[addedColumn]);
    };
    // Each step takes from one column what the name lacks, down to that column's least.
    const auto giveWay = [&](int column, int least) {
        // How far the name is below nameLeastWidth; zero or less means this step takes nothing.
        const int lacking = nameLeastWidth - name();
        if (lacking > 0) {
            int& w = widths[static_cast<std::size_t>(column)];
            w = std::max(least, w - lacking);
        }
    };
    giveWay(progressColumn, progressLeastWithBar);
    giveWay(statusColumn, statusLeast);
    // Last resort: drop the bar and keep only the percentage. This can leave the name wider than
    // its least.
    if (name() < nameLeastWidth) {
        widths[progressColumn] = progressLeast;
    }
    // Clamped at zero when even the least widths do not fit. With the horizontal scroll bar off,
    // the overflow is cut.
    widths[nameColumn] = std::max(0, name());
    return widths;
}

// The tile column has no key: a click on it sorts nothing and its header section shows no title.
std::optional<SortKey> columnSortKey(int column) {
    switch (column) {
        case nameColumn:
            return SortKey::name;
        case sizeColumn:
            return SortKey::size;
        case progressColumn:
            return SortKey::progress;
        case statusColumn:
            return SortKey::status;
        case addedColumn:
            return SortKey::added;
        default:
            return std::nullopt;
    }
}

// ---- model ------------------------------------------------------------------------------------

DownloadTableModel::DownloadTableModel(DownloadsController& controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(controller) {}

// The model holds ids only. Each refresh compares them with the controller's visible list and the
// change serial it last saw.
void DownloadTableModel::refresh() {
    const auto& positions = controller_.visibleIndexes();
    const auto& items = controller_.items();
    const ListChange& change = controller_.lastChange();
    // The rows are the same only if every position holds the same id in the same order.
    bool sameRows = positions.size() == ids_.size();
    for (std::size_t i = 0; sameRows && i < positions.size(); ++i) {
        sameRows = items[positions[i]].id == ids_[i];
    }
    if (!sameRows) {
        // A different set or order of rows resets the model. The serial is recorded, since the
        // reset repaints every row anyway.
        beginResetModel();
        ids_.resize(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            ids_[i] = items[positions[i]].id;
        }
        seenList_ = change.serial;
        endResetModel();
        return;
    }
    // Nothing new since the last refresh, or no rows to repaint.
    if (change.serial == seenList_ || ids_.empty()) {
        seenList_ = change.serial;
        return;
    }
    // The same downloads in the same order: only the rows whose download changed repaint. A
    // list in between that was not seen leaves no record of its changes: every row then.
    constexpr std::size_t fewChanges = 64;
    const int last = tableColumnCount - 1;
    // A skipped serial (say 5 seen, now 7) or more than 64 changed ids repaints the whole table;
    // otherwise only the rows named by the change repaint.
    if (change.serial != seenList_ + 1 || change.changed.size() > fewChanges) {
        emit dataChanged(index(0, 0), index(rowCount() - 1, last));
    } else {
        // Changed ids that are not in the table, such as filtered-out downloads, find no row and
        // are skipped.
        for (std::int64_t id : change.changed) {
            const auto found = std::find(ids_.begin(), ids_.end(), id);
            if (found != ids_.end()) {
                const int row = static_cast<int>(found - ids_.begin());
                emit dataChanged(index(row, 0), index(row, last));
            }
        }
    }
    seenList_ = change.serial;
}

// Rows are looked up by id in the controller on every call, so the result follows the controller's
// current data and is null for an out-of-range row.
const DownloadItem* DownloadTableModel::item(int row) const {
    if (row < 0 || row >= static_cast<int>(ids_.size())) {
        return nullptr;
    }
    return controller_.find(ids_[static_cast<std::size_t>(row)]);
}

int DownloadTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

int DownloadTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : tableColumnCount;
}

// The delegate paints from the download directly. These texts answer display-role queries, and the
// status title matches the painted one because both come from statusText with the file work.
QVariant DownloadTableModel::data(const QModelIndex& index, int role) const {
    const DownloadItem* row = item(index.row());
    if (row == nullptr) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case nameColumn:
                return qstr(row->file_name);
            case sizeColumn:
                return sizeLabel(*row);
            case progressColumn:
                return percentLabel(*row);
            case statusColumn:
                return statusText(*row, controller_.fileWork(row->id)).title;
            case addedColumn:
                return formatAdded(row->added_at);
            default:
                return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == statusColumn) {
        // An empty tooltip shows nothing.
        return row->error ? qstr(*row->error) : QString();
    }
    return {};
}

// Titles exist only for horizontal display queries; the tile column gets an empty title.
QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case nameColumn:
            return QStringLiteral("Name");
        case sizeColumn:
            return QStringLiteral("Size");
        case progressColumn:
            return QStringLiteral("Progress");
        case statusColumn:
            return QStringLiteral("Status");
        case addedColumn:
            return QStringLiteral("Added");
        default:
            return QString();
    }
}

// ---- header -----------------------------------------------------------------------------------

DownloadTableHeader::DownloadTableHeader(DownloadsController& controller, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), controller_(controller) {
    setObjectName(QStringLiteral("downloadTableHeader"));
    setSectionsClickable(true);
    setHighlightSections(false);
    // Qt's own indicator is off because paintSection draws the arrow from the controller's sort
    // key and direction.
    setSortIndicatorShown(false);
    // Clicks on sortable columns go straight to the controller; the header keeps no sort state of
    // its own.
    connect(this, &QHeaderView::sectionClicked, this, [this](int column) {
        if (auto key = columnSortKey(column)) {
            controller_.sortBy(*key);
        }
    });
}

QSize DownloadTableHeader::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    // The height is fixed at 36 whatever the style's hint.
    size.setHeight(36);
    return size;
}

void DownloadTableHeader::paintSection(QPainter* painter, const QRect& rect,
                                       int logicalIndex) const {
    const ColorScheme scheme = Brand::scheme();
    painter->save();
    // Every section, including the tile column's, gets the background and a one-pixel bottom line
    // in the outline variant colour.
    painter->fillRect(rect, scheme.surfaceContainerLowest);
    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), scheme.outlineVariant);
    const auto key = columnSortKey(logicalIndex);
    if (!key) {
        painter->restore();
        return;
    }
    // The title comes from the model's headerData, so the header and the model share one set of
    // names.
    const QString title = model()->headerData(logicalIndex, Qt::Horizontal).toString();
    const bool active = *key == controller_.sortKey();
    const QFont font = sized(this->font(), 12, active ? QFont::DemiBold : QFont::Normal);
    const QColor color = active ? scheme.primary : scheme.onSurfaceVariant;
    const QRect area = contentRect(logicalIndex, rect);
    const int textWidth = QFontMetrics(font).horizontalAdvance(title);
    constexpr int arrow = 13;
    constexpr int arrowGap = 4;
    const bool right = rightAligned(logicalIndex);
    // The width of the title, plus the arrow and its gap when active; a 40-pixel title gives 57.
    const int used = textWidth + (active ? arrow + arrowGap : 0);
    // A right-aligned group starts where it must to end flush with the content edge; a
    // left-aligned one starts at the content's left.
    int x = right ? area.right() + 1 - used : area.left();
    const int centreY = area.center().y();
    auto paintArrow = [&](int left) {
        Brand::drawIcon(*painter, QRectF(left, centreY - arrow / 2.0, arrow, arrow),
                        controller_.sortAscending() ? QStringLiteral("arrow_upward")
                                                    : QStringLiteral("arrow_downward"),
                        color);
    };
    // The arrow follows a left-aligned title and precedes a right-aligned one.
    if (active && right) {
        paintArrow(x);
        x += arrow + arrowGap;
    }
    painter->setFont(font);
    painter->setPen(color);
    painter->drawText(QRect(x, area.top(), textWidth + 1, area.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, title);
    if (active && !right) {
        paintArrow(x + textWidth + arrowGap);
    }
    painter->restore();
}

// ---- delegate ---------------------------------------------------------------------------------

DownloadTableDelegate::DownloadTableDelegate(DownloadsController& controller, QObject* parent)
    : QStyledItemDelegate(parent), controller_(controller) {
    // Started once at construction; phase() measures all animation from this point.
    clock_.start();
}

// A fraction from 0 to 1 over 1400 ms; 700 ms after a whole period gives 0.5.
qreal DownloadTableDelegate::phase() const {
    constexpr qint64 period = 1400;
    return static_cast<qreal>(clock_.elapsed() % period) / period;
}

// Rows have a fixed height, and the width hint is the column's default (0 for the name column).
QSize DownloadTableDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    return {columnWidths[index.column()], DownloadTableView::rowHeight};
}

void DownloadTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // The view installs this delegate on its own DownloadTableModel, so the cast holds for the
    // view's indexes.
    const auto* model = static_cast<const DownloadTableModel*>(index.model());
    const DownloadItem* row = model->item(index.row());
    if (row == nullptr) {
        return;
    }
    const DownloadItem& item = *row;
    const ColorScheme scheme = Brand::scheme();
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    const QRect cell = option.rect;
    // Hovered rows are tinted here; the selected rows are drawn by the view, across the row.
    if (const auto* view = qobject_cast<const DownloadTableView*>(option.widget);
        view != nullptr && view->hoveredRow() == index.row() &&
        !controller_.selection().contains(item.id)) {
        p.fillRect(cell, Brand::withOpacity(scheme.onSurface, 0.04));
    }
    const QRect area = contentRect(index.column(), cell);
    const QFont base = option.font;

    switch (index.column()) {
        case tileColumn: {
            // The tile is centred vertically in the content rect.
            const QRectF tile(area.left(), area.center().y() - tileSize / 2.0 + 0.5, tileSize,
                              tileSize);
            FileTile::paint(p, tile, item.category, !Brand::isDark());
            break;
        }
        case nameColumn: {
            // The name sits in a 19-pixel line ending at the vertical centre; the source line
            // starts one pixel below it.
            const int half = area.height() / 2;
            drawLine(p, QRect(area.left(), area.top() + half - 19, area.width(), 19),
                     qstr(item.file_name), sized(base, 14, QFont::Medium), scheme.onSurface,
                     Qt::AlignLeft);
            drawLine(p, QRect(area.left(), area.top() + half + 1, area.width(), 17),
                     sourceLine(item), sized(base, 12), scheme.onSurfaceVariant, Qt::AlignLeft);
            break;
        }
        case sizeColumn:
            drawLine(p, area, sizeLabel(item), sized(base, 13), scheme.onSurface, Qt::AlignRight);
            break;
        case progressColumn: {
            // The bar takes the content width minus the 54-pixel label and an 8-pixel gap, 4 px
            // high around the centre; an area of 200 gives a bar of 138.
            const QRectF bar(area.left(), area.center().y() - 2, area.width() - labelWidth - 8, 4);
            if (bar.width() < barLeast) {
                // Too narrow for a bar: the percentage alone.
                drawLine(p, area, percentLabel(item), sized(base, 12), scheme.onSurface,
                         Qt::AlignRight);
                break;
            }
            QPainterPath track;
            track.addRoundedRect(bar, 2, 2);
            p.fillPath(track, scheme.surfaceContainerHighest);
            const QColor color = progressColor(item, scheme);
            if (SlimProgress::isIndeterminate(item)) {
                // A segment a third of the bar wide runs from left to right.
                const qreal width = bar.width() / 3;
                const qreal x = bar.left() - width + phase() * (bar.width() + width);
                QPainterPath run;
                run.addRoundedRect(QRectF(x, bar.top(), width, bar.height()), 2, 2);
                // Clipping to the rounded track hides the parts of the segment outside the bar;
                // clipping is turned off again before the label is drawn.
                p.setClipPath(track);
                p.fillPath(run, color);
                p.setClipping(false);
            } else {
                // A completed download shows a full bar whatever its fraction; an unknown fraction
                // counts as 0.
                const qreal value =
                    item.status == DownloadStatus::completed ? 1.0 : fraction(item).value_or(0.0);
                if (value > 0) {
                    QPainterPath fill;
                    fill.addRoundedRect(
                        QRectF(bar.left(), bar.top(), std::max(bar.height(), bar.width() * value),
                               bar.height()),
                        2, 2);
                    p.fillPath(fill, color);
                }
            }
            // The percentage sits in the last 54 pixels of the content area, right-aligned.
            drawLine(p, QRect(area.right() + 1 - labelWidth, area.top(), labelWidth, area.height()),
                     percentLabel(item), sized(base, 12), scheme.onSurface, Qt::AlignRight);
            break;
        }
        case statusColumn: {
            const StatusText text = statusText(item, controller_.fileWork(item.id));
            const QColor titleColor =
                item.status == DownloadStatus::failed ? scheme.error : scheme.onSurface;
            const QFont titleFont = sized(base, 12, QFont::DemiBold);
            // Without a detail, the title is centred alone; with one, the title sits above the
            // centre and the detail below it.
            if (text.detail.isEmpty()) {
                drawLine(p, area, text.title, titleFont, titleColor, Qt::AlignLeft);
            } else {
                const int half = area.height() / 2;
                drawLine(p, QRect(area.left(), area.top() + half - 17, area.width(), 17),
                         text.title, titleFont, titleColor, Qt::AlignLeft);
                drawLine(p, QRect(area.left(), area.top() + half + 1, area.width(), 16),
                         text.detail, statusDetailFont(base, text.detail, area.width()),
                         scheme.onSurfaceVariant, Qt::AlignLeft);
            }
            break;
        }
        case addedColumn:
            drawLine(p, area, formatAdded(item.added_at), sized(base, 12), scheme.onSurfaceVariant,
                     Qt::AlignRight);
            break;
        default:
            break;
    }
    p.restore();
}

// ---- view -------------------------------------------------------------------------------------

DownloadTableView::DownloadTableView(DownloadsController& controller, QWidget* parent)
    : QTableView(parent)
    , controller_(controller)
    , anchor_([this](std::int64_t from, std::int64_t to) {
        // The anchor works with ids. This maps both ends to rows (-1 for an id not shown) and asks
        // idsOfRows for the ids from one row to the other.
        const std::vector<std::int64_t>& ids = rowsModel()->ids();
        const auto rowOf = [&](std::int64_t id) {
            const auto found = std::find(ids.begin(), ids.end(), id);
            return found == ids.end() ? -1 : static_cast<int>(found - ids.begin());
        };
        return idsOfRows(rowOf(from), rowOf(to),
                         [&](int row) { return ids[static_cast<std::size_t>(row)]; });
    }) {
    setObjectName(QStringLiteral("downloadTable"));
    // The model and delegate are parented to the view, which owns them.
    setModel(new DownloadTableModel(controller, this));
    setItemDelegate(new DownloadTableDelegate(controller, this));
    auto* header = new DownloadTableHeader(controller, this);
    setHorizontalHeader(header);
    verticalHeader()->hide();
    // Fixed rows at rowHeight match the delegate's size hint and the page size used by PageUp and
    // PageDown.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowHeight);
    verticalHeader()->setMinimumSectionSize(rowHeight);
    for (int column = 0; column < tableColumnCount; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    }
    // A minimum of zero lets resizeSection apply the computed widths even below the style's usual
    // minimum.
    header->setMinimumSectionSize(0);
    // The controller owns the selection; the view only paints it.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One stop in the window's Tab order; the arrows move inside.
    setFocusPolicy(Qt::StrongFocus);
    // Tab leaves the table rather than moving between cells.
    setTabKeyNavigation(false);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    // Columns are fitted to the viewport width, so no horizontal scrolling is needed.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Menus are opened from mousePressEvent and the Menu and Shift+F10 keys instead.
    setContextMenuPolicy(Qt::NoContextMenu);
    setMouseTracking(true);
    // The viewport does not fill its own background, and the sheet makes the table transparent, so
    // whatever is behind the table shows through around the rows.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTableView { background: transparent; border: none; }"));
}

DownloadTableModel* DownloadTableView::rowsModel() const {
    return static_cast<DownloadTableModel*>(model());
}

void DownloadTableView::mousePressEvent(QMouseEvent* event) {
    // Presses are accepted without calling QTableView, so Qt's own selection and current index
    // never move; the controller holds the selection.
    event->accept();
    const QModelIndex index = indexAt(event->position().toPoint());
    const DownloadItem* row = index.isValid() ? rowsModel()->item(index.row()) : nullptr;
    if (row == nullptr) {
        return;
    }
    // A copy: selecting notifies, and the refresh that follows replaces the rows.
    const DownloadItem item = *row;
    // The keyboard row follows the clicked row.
    keyboardId_ = item.id;
    // Only a left press with no other button held selects; the modifiers decide how the anchor
    // extends or toggles the selection.
    if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton) {
        // On the press itself, so the first click of a double click selects too.
        anchor_.choose(controller_, item.id, event->modifiers());
    } else if (event->button() == Qt::RightButton) {
        // A download inside the selection keeps the whole selection for the menu.
        if (!controller_.selection().contains(item.id)) {
            controller_.select(item.id);
        }
        // The menu opens at the cursor for the copied download.
        showItemMenu(this, controller_, item, event->globalPosition().toPoint());
    }
}

// Tries the cached row first. If it no longer holds the id, every row is scanned, and -1 results
// when the id is not shown.
int DownloadTableView::keyboardRow() const {
    if (!keyboardId_) {
        return -1;
    }
    const DownloadTableModel* rows = rowsModel();
    if (const DownloadItem* seen = rows->item(keyboardRowSeen_);
        seen != nullptr && seen->id == *keyboardId_) {
        return keyboardRowSeen_;
    }
    keyboardRowSeen_ = -1;
    for (int row = 0; row < rows->rowCount(); ++row) {
        if (rows->item(row)->id == *keyboardId_) {
            keyboardRowSeen_ = row;
            break;
        }
    }
    return keyboardRowSeen_;
}

void DownloadTableView::moveKeyboardRow(int row, Qt::KeyboardModifiers modifiers) {
    const DownloadItem* target = rowsModel()->item(row);
    if (target == nullptr) {
        return;
    }
    const std::int64_t id = target->id;
    // exchange returns the previous id, so the anchor gets both the row left and the row reached.
    const std::optional<std::int64_t> from = std::exchange(keyboardId_, id);
    scrollTo(rowsModel()->index(row, nameColumn));
    viewport()->update();
    anchor_.moveTo(controller_, from, id, modifiers);
}

void DownloadTableView::openMenuFor(int row) {
    const DownloadItem* target = rowsModel()->item(row);
    if (target == nullptr) {
        return;
    }
    // As a right click: a download outside the selection becomes the selection. The menu drops
    // down from the row's name.
    const DownloadItem item = *target;
    // The menu's point is the bottom-left of the row's name cell, mapped to the screen.
    const QRect cell = visualRect(rowsModel()->index(row, nameColumn));
    const QPoint at = viewport()->mapToGlobal(QPoint(cell.left(), cell.bottom()));
    if (!controller_.selection().contains(item.id)) {
        controller_.select(item.id);
    }
    showItemMenu(this, controller_, item, at);
}

void DownloadTableView::keyPressEvent(QKeyEvent* event) {
    const int count = rowsModel()->rowCount();
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    const int row = keyboardRow();
    // A page is the number of whole rows that fit, minus one, and at least 1; with 10 rows
    // visible, PageDown moves 9.
    const int page = qMax(1, viewport()->height() / rowHeight - 1);
    // -1 cannot mark "no move", since Up from row 0 yields -1 before clamping.
    int target = -2;  // -2: not a move
    switch (event->key()) {
        case Qt::Key_Up:
            // With no keyboard row yet, any movement key starts at the top.
            target = row < 0 ? 0 : row - 1;
            break;
        case Qt::Key_Down:
            target = row < 0 ? 0 : row + 1;
            break;
        case Qt::Key_PageUp:
            target = row < 0 ? 0 : row - page;
            break;
        case Qt::Key_PageDown:
            target = row < 0 ? 0 : row + page;
            break;
        case Qt::Key_Home:
            target = 0;
            break;
        case Qt::Key_End:
            target = count - 1;
            break;
        case Qt::Key_Space:
            if (row >= 0) {
                // Space selects at the keyboard row through the anchor, with the modifiers
                // deciding how.
                anchor_.choose(controller_, *keyboardId_, event->modifiers());
            }
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // item(-1) is null, so Return does nothing without a keyboard row. A copy is used
            // because the action may change the controller's list.
            if (const DownloadItem* item = rowsModel()->item(row)) {
                const DownloadItem copy = *item;
                primaryAction(controller_, copy);
            }
            event->accept();
            return;
        // The Menu key and Shift+F10 both open the row's menu; Ctrl+Shift+F10 goes to QTableView.
        case Qt::Key_Menu:
            openMenuFor(row);
            event->accept();
            return;
        case Qt::Key_F10:
            if (shift && !ctrl) {
                openMenuFor(row);
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    if (target == -2) {
        // Keys that move nothing here, such as Tab, go to QTableView.
        QTableView::keyPressEvent(event);
        return;
    }
    event->accept();
    // From here on the window shows where the keyboard is, also after a click into the table.
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    if (count > 0) {
        // Clamped into the list: PageDown by 9 from row 5 of 8 lands on row 7. End on an empty
        // list gives -1, which the count check skips.
        moveKeyboardRow(qBound(0, target, count - 1), event->modifiers());
    }
}

void DownloadTableView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    // Arriving without a row of its own, the keyboard starts at the first selected one, else at
    // the top.
    if (keyboardRow() < 0 && rowsModel()->rowCount() > 0) {
        // Falls back to the top when no visible row is selected.
        int start = 0;
        for (int row = 0; row < rowsModel()->rowCount(); ++row) {
            if (controller_.selection().contains(rowsModel()->item(row)->id)) {
                start = row;
                break;
            }
        }
        keyboardId_ = rowsModel()->item(start)->id;
    }
    // Arriving by the keyboard, its row comes into view with its ring.
    const Qt::FocusReason reason = event->reason();
    // Focus from a click or from window activation does not scroll; only Tab, Backtab and
    // shortcuts do.
    if (keyboardRow() >= 0 && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                               reason == Qt::ShortcutFocusReason)) {
        scrollTo(rowsModel()->index(keyboardRow(), nameColumn));
    }
    viewport()->update();
}

void DownloadTableView::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    // Repainted so the keyboard ring, which needs the focus, disappears.
    viewport()->update();
}

void DownloadTableView::paintEvent(QPaintEvent* event) {
    const DownloadTableModel* rows = rowsModel();
    // rowAt(0) is -1 when there are no rows, which skips the marks.
    const int first = rowAt(0);
    if (first >= 0 && !controller_.selection().isEmpty()) {
        // Under the cells: the selected rows' marks, each across its whole row.
        QPainter painter(viewport());
        // When the rows end above the viewport's bottom, rowAt gives -1 and the loop runs to the
        // last row.
        const int last = rowAt(viewport()->height() - 1);
        for (int row = first; row <= (last < 0 ? rows->rowCount() - 1 : last); ++row) {
            const DownloadItem* item = rows->item(row);
            if (item != nullptr && controller_.selection().contains(item->id)) {
                const QRect cell = visualRect(rows->index(row, 0));
                // The mark spans the whole viewport width, across all columns at once.
                Brand::drawSelectedRow(painter,
                                       QRectF(0, cell.top(), viewport()->width(), cell.height()),
                                       rowMarkRadius);
            }
        }
    }
    // The cells are painted after the marks, so they appear on top of them.
    QTableView::paintEvent(event);
    // The keyboard's row is ringed while the table has the focus and the keyboard has been used
    // in this window; a click alone shows only the selection.
    const int row = keyboardRow();
    if (row < 0 || !hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        return;
    }
    const QRect cell = visualRect(rows->index(row, 0));
    QPainter painter(viewport());
    Brand::drawCurrentRow(painter, QRectF(0, cell.top(), viewport()->width(), cell.height()),
                          rowMarkRadius);
}

void DownloadTableView::mouseReleaseEvent(QMouseEvent* event) {
    // Accepted without QTableView, matching mousePressEvent, so Qt never acts on the release.
    event->accept();
}

void DownloadTableView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    // Only the left button acts; the press already selected the row.
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (const DownloadItem* row = index.isValid() ? rowsModel()->item(index.row()) : nullptr) {
        const DownloadItem item = *row;
        // The keyboard row follows the double-clicked row before the action runs on a copy.
        keyboardId_ = item.id;
        primaryAction(controller_, item);
    }
}

void DownloadTableView::mouseMoveEvent(QMouseEvent* event) {
    // indexAt gives row -1 below the last row, which clears the hover.
    setHovered(indexAt(event->position().toPoint()).row());
    event->accept();
}

void DownloadTableView::leaveEvent(QEvent* event) {
    // Leaving the table clears the hover tint.
    setHovered(-1);
    QTableView::leaveEvent(event);
}

void DownloadTableView::fitColumns(bool compact) {
    compact_ = compact;
    // Size and Added are hidden in compact mode, and tableColumnWidths counts them as zero.
    setColumnHidden(sizeColumn, compact);
    setColumnHidden(addedColumn, compact);
    // Widths come from the viewport, so a vertical scroll bar appearing narrows the name column.
    const auto widths = tableColumnWidths(viewport()->width(), compact);
    for (int column = 0; column < tableColumnCount; ++column) {
        const int width = widths[static_cast<std::size_t>(column)];
        // Zero widths are skipped: hidden columns keep their old size, and a name with no room
        // keeps its previous width. Unchanged sections are not resized again.
        if (width > 0 && horizontalHeader()->sectionSize(column) != width) {
            horizontalHeader()->resizeSection(column, width);
        }
    }
}

void DownloadTableView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // Refits on every resize in the mode last set by DownloadList.
    fitColumns(compact_);
}

void DownloadTableView::setHovered(int row) {
    // Repaints only when the hovered row changes, not on every mouse move.
    if (row != hovered_) {
        hovered_ = row;
        viewport()->update();
    }
}

}  // namespace quillmar::ui
