/*
 * Builds and paints the rows of the minimal layout's grouped list. rowLook turns one download, its
 * hover and selection, the column choice and any file work into a RowLook. rowAreas then splits
 * the row's rectangle from right to left into end, speed, size, icon and line areas. RowDelegate
 * reads the selection and the file work from the controller on every call. paint draws, in order,
 * the hover wash, the progress fill, the selection and then either the texts or the buttons;
 * buttons() places the three hover buttons, and the headings use their own font and padding.
 */
#include "app/src/ui/layouts/minimal_rows.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"

namespace quillmar::ui::minimal {
namespace {

constexpr qreal rowRadius = 12;
constexpr int padLeft = 14;
constexpr int padRight = 8;
constexpr int gap = 12;
constexpr int iconSide = 20;
// Fixed column widths in pixels: with both columns on, size and speed take 150 + 12 + 110 + 12 =
// 284 px besides the end area.
constexpr int sizeWidth = 150;
constexpr int speedWidth = 110;
constexpr int endWidth = 132;
constexpr int buttonGap = 4;
// "Show in folder" has the size of the flat toolbar buttons around an 18 px icon.
constexpr int folderWidth = 33;
constexpr int folderHeight = 33;
constexpr int folderIcon = 18;

// The heading: small bold muted text, 14 px of room above it and 6 below.
constexpr int headingPadTop = 14;
constexpr int headingPadBottom = 6;
constexpr int headingPadX = 8;

// The heading keeps the list font's family but fixes 11 px bold, and both headingHeight and
// paintHeading go through it so the height and the text agree.
QFont headingFont(QFont font) {
    font.setPixelSize(11);
    font.setWeight(QFont::Bold);
    return font;
}

// The last area widens to hold the text at the row's end (the file name gives way instead); the
// buttons that take its place while hovered or selected fit the area as it is.
RowAreas rowAreas(const RowLook& shown, const QRect& rect, const QFont& font) {
    // While buttons are shown the trailing text is not painted, so it needs no room. Otherwise its
    // width is rounded up plus 1 px: a 140.2 px text needs 142, which beats endWidth 132, so the
    // end area grows to 142.
    const int endNeeded = shown.buttons ? 0 : qCeil(runsSize(shown.trailing, font).width()) + 1;
    RowAreas g;
    const int top = rect.top();
    const int height = rect.height();
    g.icon = QRectF(rect.left() + padLeft, top + (height - iconSide) / 2, iconSide, iconSide);
    // QRect::right() is the last pixel inside the rect, so the +1 makes `right` an exclusive edge;
    // the areas are then cut off it one by one towards the left.
    int right = rect.right() + 1 - padRight;
    const int end = std::max(endWidth, endNeeded);
    g.end = QRectF(right - end, top, end, height);
    // Each area placed uses up its own width plus one gap before the next is placed.
    right -= end + gap;
    if (shown.speedShown) {
        g.speed = QRectF(right - speedWidth, top, speedWidth, height);
        right -= speedWidth + gap;
    }
    if (shown.sizeShown) {
        g.size = QRectF(right - sizeWidth, top, sizeWidth, height);
        right -= sizeWidth + gap;
    }
    // The line takes whatever is left between the icon and the last area placed, clamped to 0 so
    // that a narrow row gives an empty rect, not a negative one. Example: a row 600 px wide at x =
    // 0 with no columns: right = 592, end is 460..592, right = 448, the icon ends at 34, so the
    // line starts at 46 and is 402 wide.
    const qreal lineLeft = g.icon.right() + gap;
    g.line = QRectF(lineLeft, top, std::max<qreal>(0, right - lineLeft), height);
    return g;
}

}  // namespace

RowLook rowLook(const DownloadItem& item, bool hovered, bool selected, bool sizeColumn,
                bool speedColumn, const ColorScheme& scheme, std::optional<FileWork> work) {
    RowLook look;
    // Order of precedence: completed first, then needing attention, and only then the category's
    // own icon and colour.
    if (item.status == DownloadStatus::completed) {
        look.icon = QString::fromLatin1(icons::checkCircle);
        look.iconColor = inkColor(Ink::done, scheme);
    } else if (needsAttention(item)) {
        look.icon = QStringLiteral("error_outline");
        look.iconColor = inkColor(Ink::error, scheme);
    } else {
        look.icon = Brand::categoryIcon(item.category);
        look.iconColor = Brand::categoryColor(item.category);
    }
    // The three leading spaces keep the source apart from the file name, because both runs share
    // one line.
    look.line = {{qstr(item.file_name), Ink::onSurface, QFont::DemiBold, 14},
                 {QStringLiteral("   ") + rowSource(item), Ink::muted, QFont::Normal, 12}};
    look.sizeShown = sizeColumn;
    look.size = {{bytesLabel(item), Ink::muted, QFont::Normal, 12}};
    look.speedShown = speedColumn;
    // Only a running download shows a speed; every other row shows a muted dash in that column.
    if (item.status == DownloadStatus::downloading) {
        look.speed = {{formatSpeed(item.speed), Ink::onSurface, QFont::DemiBold, 12}};
    } else {
        look.speed = {{QStringLiteral("—"), Ink::muted, QFont::Normal, 12}};
    }
    look.buttons = hovered || selected;
    // A failed row gets a demi-bold trailing text, but only one that needs attention (no retry
    // pending) gets the sky colour.
    const int weight = item.status == DownloadStatus::failed ? QFont::DemiBold : QFont::Normal;
    // The time is read on every call, so relative times are as fresh as the last paint.
    look.trailing = {{rowTrailingText(item, QDateTime::currentDateTime(), work),
                      needsAttention(item) ? Ink::sky : Ink::muted, weight, 12}};
    // Only rows in the in-progress group are filled. An unknown fraction gives 0, which paints no
    // fill at all.
    if (minimalGroup(item) == MinimalGroup::inProgress) {
        look.fill = fraction(item).value_or(0.0);
        look.running = item.status == DownloadStatus::downloading;
    }
    return look;
}

RowDelegate::RowDelegate(DownloadsController& controller, QObject* parent)
    : ItemListDelegate(parent), controller_(controller) {}

void RowDelegate::setColumns(bool size, bool speed) {
    size_ = size;
    speed_ = speed;
}

RowLook RowDelegate::look(const DownloadItem& item, bool hovered) const {
    return rowLook(item, hovered, controller_.selection().contains(item.id), size_, speed_,
                   Brand::scheme(), controller_.fileWork(item.id));
}

// The look is taken as neither hovered nor selected, so the end area is sized to fit the trailing
// text, as paint does for such a row.
RowAreas RowDelegate::areas(const DownloadItem& item, const QRect& rect, const QFont& font) const {
    return rowAreas(
        rowLook(item, false, false, size_, speed_, Brand::scheme(), controller_.fileWork(item.id)),
        rect, font);
}

// The height is fixed and the width follows the view.
QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight};
}

qreal RowDelegate::cornerRadius() const {
    return rowRadius;
}

std::vector<ItemButton> RowDelegate::buttons(const DownloadItem&, const QRect& rect, bool hovered,
                                             bool selected) const {
    // No buttons unless the row is hovered or selected, which matches look.buttons.
    if (!hovered && !selected) {
        return {};
    }
    // Right-aligned in the last area: the action, "Show in folder", "More".
    const int right = rect.right() + 1 - padRight;
    const int buttonTop = rect.top() + (rect.height() - itemButtonSide) / 2;
    const QRect more(right - itemButtonSide, buttonTop, itemButtonSide, itemButtonSide);
    // The folder button is centred on its own 33 px height, not on itemButtonSide.
    const QRect folder(more.left() - buttonGap - folderWidth,
                       rect.top() + (rect.height() - folderHeight) / 2, folderWidth, folderHeight);
    const QRect action(folder.left() - buttonGap - itemButtonSide, buttonTop, itemButtonSide,
                       itemButtonSide);
    return {{ItemPart::action, action}, {ItemPart::folder, folder}, {ItemPart::more, more}};
}

void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    // Nothing is painted for an index that maps to no download.
    const DownloadItem* found = itemOf(index);
    if (found == nullptr) {
        return;
    }
    const DownloadItem& item = *found;
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    // Selection comes from the controller, not from the option's state, so it agrees with look()
    // and buttons().
    const bool selected = controller_.selection().contains(item.id);
    const ColorScheme scheme = Brand::scheme();
    const RowLook shown =
        rowLook(item, hovered, selected, size_, speed_, scheme, controller_.fileWork(item.id));
    const QRect rect = option.rect;
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Insetting by 0.75 px keeps the antialiased edge of the rounded shape inside the row's rect.
    const QRectF box = QRectF(rect).adjusted(0.75, 0.75, -0.75, -0.75);
    QPainterPath shape;
    shape.addRoundedRect(box, rowRadius, rowRadius);
    // The hover wash is skipped on a selected row, because the selection drawn later covers it.
    if (hovered && !selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(Brand::withOpacity(scheme.onSurface, 0.04));
        p.drawPath(shape);
    }
    // The fill's width is the fraction of the row: 0.4 on a 600 px row fills 240 px.
    const qreal fill = shown.fill * rect.width();
    if (fill > 0) {
        // The fill and its edge take the row's rounded shape. Cut as paths: a clip path costs a
        // mask over the whole row on every paint.
        const auto within = [&](const QRectF& part) {
            // Intersecting with the rounded shape keeps the left corners round, and the right ones
            // too once the fill is full.
            QPainterPath cut;
            cut.addRect(part);
            return shape.intersected(cut);
        };
        const QRectF area(rect.left(), rect.top(), fill, rect.height());
        p.setPen(Qt::NoPen);
        // A running download gets a gradient with a 2 px seed-coloured edge. A stopped one in
        // progress gets a faint grey with a 1.5 px outline edge.
        if (shown.running) {
            QLinearGradient faint(area.topLeft(), area.topRight());
            faint.setColorAt(0.0, Brand::withOpacity(brand::gradientStart, 0.10));
            faint.setColorAt(0.5, Brand::withOpacity(brand::seed, 0.12));
            faint.setColorAt(1.0, Brand::withOpacity(brand::gradientEnd, 0.14));
            p.fillPath(within(area), faint);
            p.fillPath(within(QRectF(area.right() - 2, rect.top(), 2, rect.height())), brand::seed);
        } else {
            p.fillPath(within(area), Brand::withOpacity(scheme.onSurface, 0.05));
            p.fillPath(within(QRectF(area.right() - 1.5, rect.top(), 1.5, rect.height())),
                       scheme.outline);
        }
    }
    if (selected) {
        // Over the progress fill, so that its bar keeps its colour.
        Brand::drawSelectedRow(p, QRectF(rect), rowRadius);
    }

    // The areas come from the look as shown, so a hovered row's end area is endWidth wide, since
    // its endNeeded is 0.
    const RowAreas g = rowAreas(shown, rect, option.font);
    // The cache key holds both the colour and the icon name, so a change in either paints afresh.
    paintCached(p, g.icon,
                QStringLiteral("row-icon|%1|%2").arg(shown.iconColor.rgba()).arg(shown.icon),
                [&](QPainter& into, const QRectF& area) {
                    Brand::drawIcon(into, area, shown.icon, shown.iconColor);
                });
    paintRuns(p, g.line, shown.line, option.font);
    if (shown.sizeShown) {
        paintRuns(p, g.size, shown.size, option.font, true);
    }
    if (shown.speedShown) {
        paintRuns(p, g.speed, shown.speed, option.font, true);
    }
    if (shown.buttons) {
        const auto hover = [&](ItemPart part) {
            return isHovered(option, index, part);
        };
        const auto down = [&](ItemPart part) {
            return isDown(option, index, part);
        };
        // buttons() gets the same rect and flags here, so the places painted match the places
        // buttons() reports.
        for (const ItemButton& button : buttons(item, rect, hovered, selected)) {
            switch (button.part) {
                case ItemPart::action:
                    paintItemButton(p, button.rect, false, hover(button.part), down(button.part),
                                    itemAction(item).icon);
                    break;
                case ItemPart::folder:
                    // The look of the flat toolbar buttons: a rounded square while hovered.
                    if (hover(button.part) || down(button.part)) {
                        p.setPen(Qt::NoPen);
                        p.setBrush(scheme.surfaceContainerHigh);
                        p.drawRoundedRect(QRectF(button.rect), 8, 8);
                    }
                    // The icon is centred in the 33 px box: (33 - 18) / 2 = 7 px in from each side
                    // in integer pixels.
                    Brand::drawIcon(p,
                                    QRectF(button.rect.left() + (folderWidth - folderIcon) / 2,
                                           button.rect.top() + (folderHeight - folderIcon) / 2,
                                           folderIcon, folderIcon),
                                    QStringLiteral("folder"), scheme.onSurfaceVariant);
                    break;
                case ItemPart::more:
                    paintItemButton(p, button.rect, false, hover(button.part), down(button.part),
                                    QString::fromLatin1(icons::moreHorizontal));
                    break;
                case ItemPart::none:
                    break;
            }
        }
    } else {
        paintRuns(p, g.end, shown.trailing, option.font, true);
    }
    // Undoes the save above, so the render hint, pen and brush do not leak to the next row.
    p.restore();
}

int RowDelegate::headingHeight(const QFont& font) const {
    // Example: with a heading font 13.4 px high this is 14 + 14 + 6 = 34 px.
    return headingPadTop + qCeil(QFontMetricsF(headingFont(font)).height()) + headingPadBottom;
}

void RowDelegate::paintHeading(QPainter& painter, const QRect& rect, const QFont& font,
                               const QString& text) const {
    painter.save();
    painter.setFont(headingFont(font));
    painter.setPen(Brand::scheme().onSurfaceVariant);
    // The same paddings are cut off the rect, so the text is centred in the space between them.
    const QRect area = rect.adjusted(headingPadX, headingPadTop, -headingPadX, -headingPadBottom);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.restore();
}

}  // namespace quillmar::ui::minimal
