#pragma once
// The rows of the minimal layout's grouped list: what one row shows (its look, a pure function
// of the download, its hover and selection and the columns in use) and the delegate that paints
// the rows and their group headings. UI thread only.

#include <QColor>
#include <QFont>
#include <QRect>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"

namespace quillmar::ui {

class DownloadsController;

namespace minimal {

inline constexpr int rowHeight = 56;

struct RowLook {
    QString icon;  // a Material icon name
    QColor iconColor;
    std::vector<TextRun> line;  // the file name and the source
    bool sizeShown = false;
    std::vector<TextRun> size;
    bool speedShown = false;
    std::vector<TextRun> speed;
    // While hovered or selected the action buttons take the place of the trailing text.
    bool buttons = false;
    std::vector<TextRun> trailing;
    // The part of the row's width that the progress fill covers (0 for none), and whether it
    // carries the running look.
    double fill = 0;
    bool running = false;
};

RowLook rowLook(const DownloadItem& item, bool hovered, bool selected, bool sizeColumn,
                bool speedColumn, const ColorScheme& scheme,
                std::optional<FileWork> work = std::nullopt);

// Where the parts of a row lie in its rectangle.
struct RowAreas {
    QRectF icon;
    QRectF line;  // the file name and the source
    QRectF size;
    QRectF speed;
    QRectF end;  // the trailing text, or the buttons in its place
};

// Paints the fill rows and the group headings of the grouped list.
class RowDelegate : public ItemListDelegate {
    Q_OBJECT

  public:
    RowDelegate(DownloadsController& controller, QObject* parent = nullptr);

    void setColumns(bool size, bool speed);
    bool sizeColumn() const { return size_; }
    bool speedColumn() const { return speed_; }
    RowLook look(const DownloadItem& item, bool hovered) const;
    // Where the parts of `item`'s row lie when the row is painted in `rect` (neither hovered nor
    // selected).
    RowAreas areas(const DownloadItem& item, const QRect& rect, const QFont& font) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    std::vector<ItemButton> buttons(const DownloadItem& item, const QRect& rect, bool hovered,
                                    bool selected) const override;
    qreal cornerRadius() const override;
    int headingHeight(const QFont& font) const override;
    void paintHeading(QPainter& painter, const QRect& rect, const QFont& font,
                      const QString& text) const override;

  private:
    DownloadsController& controller_;
    bool size_ = false;
    bool speed_ = false;
};

}  // namespace minimal
}  // namespace quillmar::ui
