#pragma once
// The pieces of the download table behind DownloadList: the model over the controller's visible
// rows, the header that sorts through the controller, the delegate that paints the cells, and
// the view that turns presses into the controller's selection and the item menu. The model
// holds only the ids of its rows and reads the downloads from the controller, so a new list
// costs a comparison of ids and a repaint of what is on screen. UI thread only.

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTableView>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/selection_anchor.hpp"

namespace quillmar::ui {

class DownloadsController;

// The columns, left to right.
enum TableColumn { tileColumn, nameColumn, sizeColumn, progressColumn, statusColumn, addedColumn };
inline constexpr int tableColumnCount = 6;

// The sort key of a column; none for the tile.
std::optional<SortKey> columnSortKey(int column);

// The widths of the columns in a table `width` wide (0 for the Size and Added columns of the
// compact table). The name takes what is left, and while it would get less than it needs to be
// read, the others give way: the progress bar narrows first, then the status column, and then
// the bar goes, leaving the percentage.
std::array<int, tableColumnCount> tableColumnWidths(int width, bool compact);
// The font of a status cell's detail line (`base` at 11 pixels) made smaller, down to 9 pixels,
// until `detail` fits `width`: the figures at its end, such as the download's own limit, are
// shown whole rather than cut. A text too long even then is cut with an ellipsis.
QFont statusDetailFont(const QFont& base, const QString& detail, int width);
// The width of a status cell's text in a column `columnWidth` wide.
int statusTextWidth(int columnWidth);
// The least width of the name column that the other columns give way to.
inline constexpr int nameLeastWidth = 200;

class DownloadTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The whole record of a row, for the delegate and the view.
    static constexpr int ItemRole = Qt::UserRole + 1;

    explicit DownloadTableModel(DownloadsController& controller, QObject* parent = nullptr);

    // Follows the controller's visible list: rows in place when the ids and their order are
    // unchanged (only the rows whose download changed are reported), else a reset.
    void refresh();
    // The row's download, valid until the controller next changes; null outside the rows.
    const DownloadItem* item(int row) const;
    // The rows' download ids, top to bottom.
    const std::vector<std::int64_t>& ids() const { return ids_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    DownloadsController& controller_;
    std::vector<std::int64_t> ids_;
    std::uint64_t seenList_ = 0;  // the controller's list change the rows were last brought to
};

class DownloadTableHeader : public QHeaderView {
    Q_OBJECT

  public:
    DownloadTableHeader(DownloadsController& controller, QWidget* parent = nullptr);

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    QSize sizeHint() const override;

  private:
    DownloadsController& controller_;
};

class DownloadTableDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    DownloadTableDelegate(DownloadsController& controller, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where the running segment of an indeterminate bar stands, 0..1.
    qreal phase() const;

  private:
    DownloadsController& controller_;
    QElapsedTimer clock_;
};

class DownloadTableView : public QTableView {
    Q_OBJECT

  public:
    static constexpr int rowHeight = 56;

    DownloadTableView(DownloadsController& controller, QWidget* parent = nullptr);
    DownloadTableModel* rowsModel() const;
    // The row under the pointer, or -1.
    int hoveredRow() const { return hovered_; }
    // The row the keyboard acts on (the last one pressed or moved to), or -1.
    int keyboardRow() const;
    // Shares the width out among the columns (see tableColumnWidths); the compact table hides
    // Size and Added.
    void fitColumns(bool compact);

  protected:
    // Up, Down, Home, End and the page keys move the keyboard row and select it (with Ctrl they
    // only move, with Shift they extend the selection); Space selects it (Ctrl+Space adds or
    // removes it, Shift+Space extends to it); Enter acts as a double click; the Menu key and
    // Shift+F10 open its item menu.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void setHovered(int row);
    void moveKeyboardRow(int row, Qt::KeyboardModifiers modifiers);
    void openMenuFor(int row);

    DownloadsController& controller_;
    bool compact_ = false;
    int hovered_ = -1;
    // The keyboard row, by download: rows are replaced as the list changes.
    std::optional<std::int64_t> keyboardId_;
    mutable int keyboardRowSeen_ = -1;
    SelectionAnchor anchor_;
};

}  // namespace quillmar::ui
