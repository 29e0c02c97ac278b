#pragma once
// The scrolling list of downloads that the dashboard (a grid of cards) and the minimal layout
// (rows under group headings) show. Every item has one fixed height and the items are painted by
// an ItemListDelegate, so that only what is on screen is drawn and a change repaints only the
// rows it touches. The controller owns the selection; this view turns pointer and keys into the
// controller's calls:
// - a left press selects (Ctrl toggles, Shift extends from the anchor), a double click runs the
//   primary action, a right press selects the item unless it is already selected and opens the
//   item menu there;
// - the buttons an item shows (its action, "Show in folder", "More") act like buttons, with
//   hover, press and tooltip;
// - the list is one Tab stop with a focus mark on its focused item; the arrow keys, Page Up/Down,
//   Home and End move the focus and select the item (with Ctrl only the focus moves, with Shift
//   the selection extends), Space selects it, Ctrl+Space adds or removes it from the
//   selection, Enter runs its primary action, and the Menu key or Shift+F10 open its item
//   menu; as in the table.
// UI thread only.

#include <QAbstractItemView>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/selection_anchor.hpp"

class QStackedWidget;
class QTimer;

namespace quillmar::ui {

class DownloadsController;
class EmptyState;

// The buttons painted on an item.
enum class ItemPart { none, action, folder, more };

struct ItemButton {
    ItemPart part = ItemPart::none;
    QRect rect;
};

// Paints the items of an ItemListView and says where their buttons are. The view passes its
// hover and press state through `option.state` (State_MouseOver) and hoveredPart()/pressedPart().
class ItemListDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The buttons `item` shows when painted in `rect`.
    virtual std::vector<ItemButton> buttons(const DownloadItem& item, const QRect& rect,
                                            bool hovered, bool selected) const = 0;
    // Whether `item` is drawn moving (a running bar), so the view repaints it while shown.
    virtual bool animates(const DownloadItem& item) const;
    // The corner radius of an item's shape, which the focus mark follows.
    virtual qreal cornerRadius() const = 0;
    // The height of a section heading, and its painting.
    virtual int headingHeight(const QFont& font) const;
    virtual void paintHeading(QPainter& painter, const QRect& rect, const QFont& font,
                              const QString& text) const;

    // For painting: the download that `index` of an ItemListModel shows (or null), and whether
    // its button `part` is under the pointer or held down in the view painted for (`option`).
    static const DownloadItem* itemOf(const QModelIndex& index);
    static bool isHovered(const QStyleOptionViewItem& option, const QModelIndex& index,
                          ItemPart part);
    static bool isDown(const QStyleOptionViewItem& option, const QModelIndex& index, ItemPart part);
};

class ItemListView : public QAbstractItemView {
    Q_OBJECT

  public:
    using Section = ItemListModel::Section;

    ItemListView(DownloadsController& controller, int itemHeight, QWidget* parent = nullptr);

    ItemListModel* listModel() const { return model_; }
    // Follows the controller after a change: the rows (only those that changed, as the model
    // signals them) and the selection shown.
    void refresh();
    // The same, in `stack` beside the `empty` state, which shows (refreshed) instead of the
    // list while the visible list is empty.
    void refreshIn(QStackedWidget& stack, EmptyState& empty);
    const std::vector<Section>& sections() const;

    void setColumns(int columns);
    int columns() const { return columns_; }
    void setSpacing(int columnSpacing, int rowSpacing);
    int itemHeight() const { return itemHeight_; }

    // Repaints what is shown when something changed that the rows do not carry: the selection,
    // the time of day, the theme.
    void refreshShown();

    // ---- state, for tests and the layouts ----
    // The row under the pointer, or -1; the button under it.
    int hoveredRow() const { return hoveredRow_; }
    ItemPart hoveredPart() const { return hoveredPart_; }
    // The button of `row` held down by the left button (and under the pointer), or none.
    ItemPart pressedPart(int row) const;
    // Whether the focus mark shows on the current item.
    bool showsFocusMark() const;
    // The buttons of `row` where it is drawn (viewport coordinates).
    std::vector<ItemButton> buttonsOf(int row) const;
    QRect buttonRect(int row, ItemPart part) const;
    // The rectangle of the heading of `section` (viewport coordinates).
    QRect headingRect(int section) const;
    // The rows drawn by the last paint.
    const std::vector<int>& paintedRows() const { return painted_; }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

  protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
    void updateGeometries() override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    // Where row `row` and the heading of section `section` lie in the content (not scrolled).
    QRect contentRect(int row) const;
    QRect contentHeadingRect(int section) const;
    int contentHeight() const;
    int columnWidth() const;
    int sectionOf(int row) const;
    // The first row of section `section` (the row count past the last one).
    int sectionFirstRow(int section) const;
    // The first content y of section `section` and of its first row of items.
    int sectionTop(int section) const;
    int sectionItemsTop(int section) const;
    int sectionEnd(int section) const;
    int sectionRows(int section) const;

    ItemListDelegate* listDelegate() const;
    const DownloadItem* itemAt(int row) const;
    std::vector<ItemButton> buttonsAt(int row, bool hovered) const;
    ItemPart partAt(int row, const QPoint& point) const;
    void setHover(int row, ItemPart part);
    void followPointer();
    void updateRow(int row);
    void runPart(int row, ItemPart part);
    // A copy of the download of `row`, selected unless it is in the selection already.
    std::optional<DownloadItem> selectForMenu(int row);
    void openMenu(int row, const QPoint& globalPos);
    void openMenuFromKeyboard();
    void afterReset();
    bool moveFocus(QKeyEvent* event);

    DownloadsController& controller_;
    ItemListModel* model_;
    int itemHeight_;
    int columns_ = 1;
    int columnSpacing_ = 0;
    int rowSpacing_ = 0;
    SelectionAnchor anchor_;
    QSet<std::int64_t> shownSelection_;

    int hoveredRow_ = -1;
    ItemPart hoveredPart_ = ItemPart::none;
    std::int64_t pressedId_ = -1;
    ItemPart pressedPart_ = ItemPart::none;
    std::int64_t currentId_ = -1;
    bool restoringCurrent_ = false;
    // The focus mark shows while the keyboard leads: focus taken by Tab or a key pressed since.
    bool keyboardFocus_ = false;

    std::vector<int> painted_;
    QTimer* animation_ = nullptr;
    QRegion animated_;
};

}  // namespace quillmar::ui
