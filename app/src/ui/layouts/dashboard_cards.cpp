// The pieces of the dashboard below the layout itself: figures, sparkline, chips and cards.

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QToolButton>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <utility>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"

namespace quillmar::ui {

// ---- dashboard: pure parts ------------------------------------------------------------------

std::int64_t startOfTodayMs(const QDateTime& now) {
    // Local midnight of now's date as Unix milliseconds; dashboardFigures counts bytes finished
    // from this instant on.
    return now.date().startOfDay().toMSecsSinceEpoch();
}

DashboardFigures dashboardFigures(const DownloadsController& controller,
                                  std::int64_t startOfTodayMs) {
    DashboardFigures figures;
    // The completed figure is the sidebar count for completed, the same number its chip shows.
    figures.completed = controller.countFor(SidebarEntry::completed);
    const std::int64_t finishedToday = controller.finishedBytesSince(startOfTodayMs);
    std::tie(figures.speedValue, figures.speedUnit) =
        splitNumberUnit(formatSpeed(controller.totalSpeed()));
    figures.active = controller.activeCount();
    // The unit gives the total, so 3 active downloads out of 12 items read as 3 with "of 12".
    figures.activeUnit =
        QStringLiteral("of ") + QString::number(static_cast<qint64>(controller.items().size()));
    std::tie(figures.finishedValue, figures.finishedUnit) =
        splitNumberUnit(formatBytes(finishedToday));
    // Singular only for exactly one; zero reads "files".
    figures.completedUnit =
        figures.completed == 1 ? QStringLiteral("file") : QStringLiteral("files");
    return figures;
}

// Maps the history onto a w × h box: x spaced evenly from 0 to w, y scaled to the peak. E.g. {0,
// 5, 10} in 100 × 50: step 50, shares 0, 0.5, 1, y = 44, 26 and 8.
std::vector<QPointF> sparklinePoints(const std::deque<std::int64_t>& history, qreal w, qreal h) {
    const std::size_t n = history.size();
    // Guarded because max_element on an empty deque returns end(), which cannot be dereferenced.
    const std::int64_t peak = n == 0 ? 0 : *std::max_element(history.begin(), history.end());
    // Fewer than two samples would make the step divide by zero; a peak below 1 (all zero) gives
    // no line at all.
    if (n < 2 || peak < 1) {
        return {};
    }
    std::vector<QPointF> points;
    points.reserve(n);
    const qreal step = w / static_cast<qreal>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const qreal share = static_cast<qreal>(history[i]) / static_cast<qreal>(peak);
        // A sample of zero sits 6 pixels above the bottom and the peak 8 pixels below the top.
        points.emplace_back(step * static_cast<qreal>(i), h - 6 - share * (h - 14));
    }
    return points;
}

// 1500 and wider gives 3 columns, 900 to 1499 gives 2, anything narrower 1.
int dashboardColumns(int width) {
    if (width >= 1500) {
        return 3;
    }
    return width >= 900 ? 2 : 1;
}

std::vector<SidebarEntry> chipEntries(const DownloadsController& controller) {
    std::vector<SidebarEntry> entries;
    for (int i = 0; i <= static_cast<int>(SidebarEntry::other); ++i) {
        const auto entry = static_cast<SidebarEntry>(i);
        // The first five entries are always offered; a later one only while it is the current view
        // or has items.
        if (i < 5 || controller.view() == entry || controller.countFor(entry) > 0) {
            entries.push_back(entry);
        }
    }
    return entries;
}

QString chipLabel(SidebarEntry entry) {
    // Only the all entry has a chip label of its own; the rest share the sidebar's labels.
    return entry == SidebarEntry::all ? QStringLiteral("All") : sidebarLabel(entry);
}

std::vector<TextRun> cardStatusRuns(const DownloadItem& item, const QDateTime& now,
                                    std::optional<FileWork> work) {
    Ink statusInk = Ink::muted;
    // Downloading, failed and completed get their own colours; every other status stays muted.
    switch (item.status) {
        case DownloadStatus::downloading:
            statusInk = Ink::primary;
            break;
        case DownloadStatus::failed:
            statusInk = Ink::error;
            break;
        case DownloadStatus::completed:
            statusInk = Ink::done;
            break;
        default:
            break;
    }
    // The state label comes first in bold, coloured by status; the details follow muted.
    std::vector<TextRun> runs{{stateLabel(item, work), statusInk, QFont::DemiBold, 12}};
    for (const QString& detail : cardDetails(item, now)) {
        // Three spaces separate the runs, which are painted on one line.
        runs.push_back({QStringLiteral("   ") + detail, Ink::muted, QFont::Normal, 12});
    }
    return runs;
}

std::vector<QString> cardDetails(const DownloadItem& item, const QDateTime& now) {
    std::vector<QString> details;
    if (item.status == DownloadStatus::completed) {
        // A completed item without a completion time shows when it was added.
        details.push_back(formatAdded(item.completed_at.value_or(item.added_at), now));
    }
    details.push_back(bytesLabel(item));
    // An ETA appears only when etaLabel gives one for the item.
    if (auto eta = etaLabel(item)) {
        details.push_back(*eta);
    }
    // The error text is shown only for a failed item with a nonempty message.
    if (item.status == DownloadStatus::failed && item.error && !item.error->empty()) {
        details.push_back(qstr(*item.error));
    }
    return details;
}

namespace dashboard {

// Dark schemes use the container tone, light ones the lowest; an unset tone falls back to the
// surface colour.
QColor cardColor(const ColorScheme& scheme) {
    const QColor tone = scheme.brightness == Brightness::dark ? scheme.surfaceContainer
                                                              : scheme.surfaceContainerLowest;
    return tone.isValid() ? tone : scheme.surface;
}

namespace {

// Draws the card box through paintCached, keyed by fill, border colour, border width and radius,
// so a theme change or a different shape gets its own cached drawing.
void paintCardBox(QPainter& painter, const QRectF& rect, qreal radius, const QColor& border,
                  qreal borderWidth) {
    const QColor fill = cardColor(Brand::scheme());
    const QString key = QStringLiteral("card-box|%1|%2|%3|%4")
                            .arg(fill.rgba())
                            .arg(border.rgba())
                            .arg(borderWidth)
                            .arg(radius);
    paintCached(painter, rect, key, [&](QPainter& into, const QRectF& area) {
        into.setRenderHint(QPainter::Antialiasing);
        into.setBrush(fill);
        into.setPen(QPen(border, borderWidth));
        // Half the border width inside the rect, so the whole stroke lies within it.
        const qreal inset = borderWidth / 2;
        into.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), radius, radius);
    });
    // What drawing the box directly left set, which the painting after it may count on.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(fill);
    painter.setPen(QPen(border, borderWidth));
}

}  // namespace

// ---- StatCard -------------------------------------------------------------------------------

StatCard::StatCard(const QString& icon, const QString& label, bool withHistory, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(label), withHistory_(withHistory) {
    // Grows with the row's width; its height is fixed at sizeHint's, which setCompact changes.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatCard::setValue(const QString& value, const QString& unit) {
    // Repaints only on a change; the value is drawn over the cached background each paint, so the
    // background stays valid.
    if (value != value_ || unit != unit_) {
        value_ = value;
        unit_ = unit;
        update();
    }
}

void StatCard::setHistory(const std::deque<std::int64_t>& history) {
    // The sparkline is part of the cached background, so a new history marks it stale; cards made
    // without a history ignore the call.
    if (withHistory_ && history != history_) {
        history_ = history;
        backgroundStale_ = true;
        update();
    }
}

QRectF StatCard::sparklineRect() const {
    // The right part of the card, at most 280 pixels wide: a 400-pixel card draws it from x 120, a
    // 200-pixel card across its whole width.
    const qreal w = std::min<qreal>(280, width());
    return {width() - w, 0, w, static_cast<qreal>(height())};
}

bool StatCard::drawsSparkline() const {
    const QRectF area = sparklineRect();
    // False for cards without a history and while the history gives no points (fewer than two
    // samples or all zero).
    return withHistory_ && !sparklinePoints(history_, area.width(), area.height()).empty();
}

QSize StatCard::sizeHint() const {
    // Width 220 is a preference; the Expanding policy lets the grid give more.
    return {220, compact_ ? compactHeight : fullHeight};
}

QSize StatCard::minimumSizeHint() const {
    // The label whole: the row of figures gives the other cards less first.
    const int label =
        static_cast<int>(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(label_)));
    // Room for the whole label beside the icon, never below 80: full padding 16 and a 100-pixel
    // label need 32 + labelIndent + 100 + 1.
    return {std::max(80, 2 * padding() + labelIndent + label + 1),
            compact_ ? compactHeight : fullHeight};
}

bool StatCard::labelWhole() const {
    // True when the card's width fits the label unelided.
    return width() >= minimumSizeHint().width();
}

QFont StatCard::labelFont() const {
    QFont labelFont = font();
    // The compact label is one pixel smaller, and minimumSizeHint measures with this same font.
    labelFont.setPixelSize(compact_ ? 12 : 13);
    labelFont.setWeight(QFont::Medium);
    return labelFont;
}

int StatCard::padding() const {
    return compact_ ? 12 : 16;
}

// Compact changes the height, so the layout is told through updateGeometry, and the background is
// redrawn at the new size.
void StatCard::setCompact(bool compact) {
    if (compact != compact_) {
        compact_ = compact;
        backgroundStale_ = true;
        updateGeometry();
        update();
    }
}

void StatCard::paintSparkline(QPainter& painter, const QRectF& rect,
                              const std::deque<std::int64_t>& history) {
    // Points are computed for the rect's own size and drawn after translating to its corner.
    const std::vector<QPointF> points = sparklinePoints(history, rect.width(), rect.height());
    if (points.empty()) {
        return;
    }
    QPainterPath line;
    line.moveTo(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        const QPointF& previous = points[i - 1];
        const QPointF& next = points[i];
        const qreal middle = (previous.x() + next.x()) / 2;
        // Both control points sit at the segment's middle x, one at each end's y, so every sample
        // has a flat tangent and the curve stays between the two samples' heights, never
        // overshooting.
        line.cubicTo(QPointF(middle, previous.y()), QPointF(middle, next.y()), next);
    }
    QPainterPath area = line;
    // The area runs from the line down to the bottom corners, for the fading fill under it.
    area.lineTo(rect.width(), rect.height());
    area.lineTo(0, rect.height());
    area.closeSubpath();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    QLinearGradient fade(0, 0, 0, rect.height());
    // The fill fades from 30% of the seed colour at the top to nothing at the bottom.
    fade.setColorAt(0, Brand::withOpacity(brand::seed, 0.30));
    fade.setColorAt(1, Brand::withOpacity(brand::seed, 0.0));
    painter.fillPath(area, fade);
    // The stroke takes the brand gradient across the sparkline's area, 2 pixels wide with round
    // ends.
    QPen pen(QBrush(Brand::gradient(QRectF(0, 0, rect.width(), rect.height()))), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(line, pen);
    painter.restore();
}

void StatCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const ColorScheme scheme = Brand::scheme();
    const QRectF box = QRectF(rect());
    const qreal ratio = devicePixelRatioF();
    const QRgb border = scheme.outlineVariant.rgba();
    const QRgb fill = cardColor(scheme).rgba();
    // The background is rebuilt when marked stale, when the border or fill colour changes, or when
    // the size in device pixels changes.
    if (backgroundStale_ || border != backgroundBorder_ || fill != backgroundFill_ ||
        background_.size() != (QSizeF(size()) * ratio).toSize()) {
        // Sized in device pixels with the ratio set, so it stays sharp on high-density screens.
        background_ = QPixmap((QSizeF(size()) * ratio).toSize());
        background_.setDevicePixelRatio(ratio);
        background_.fill(Qt::transparent);
        QPainter back(&background_);
        paintCardBox(back, box, 16, scheme.outlineVariant, 1);
        if (withHistory_) {
            QPainterPath clip;
            // Clips to the box inset by its 1-pixel border, so the sparkline stays inside the
            // rounded edge.
            clip.addRoundedRect(box.adjusted(1, 1, -1, -1), 15, 15);
            back.setClipPath(clip);
            paintSparkline(back, sparklineRect(), history_);
        }
        backgroundBorder_ = border;
        backgroundFill_ = fill;
        backgroundStale_ = false;
    }
    // Text is drawn over the cached box on every paint.
    painter.drawPixmap(0, 0, background_);

    const qreal pad = padding();
    // Compact cards use less vertical padding as well.
    const qreal padY = compact_ ? 8 : 14;
    const QRectF content = box.adjusted(pad, padY, -pad, -padY);
    // Icon and label.
    Brand::drawIcon(painter, QRectF(content.left(), content.top(), 16, 16), icon_,
                    scheme.onSurfaceVariant);
    const QFont label = labelFont();
    painter.setFont(label);
    painter.setPen(scheme.onSurfaceVariant);
    // The label sits right of the 16-pixel icon, one pixel higher than the content top, elided
    // when narrower than its text.
    const QRectF labelRect(content.left() + labelIndent, content.top() - 1,
                           content.width() - labelIndent, 18);
    painter.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(label).elidedText(label_, Qt::ElideRight, labelRect.width()));

    // Value, two spaces, unit; scaled down as a whole to fit the width.
    QFont valueFont = font();
    valueFont.setPixelSize(compact_ ? 20 : 30);
    valueFont.setWeight(QFont::Bold);
    QFont unitFont = font();
    unitFont.setPixelSize(compact_ ? 12 : 15);
    unitFont.setWeight(QFont::DemiBold);
    const QFontMetricsF valueMetrics(valueFont);
    const QFontMetricsF unitMetrics(unitFont);
    // An empty unit adds neither the unit nor the two spaces.
    const QString unitText = unit_.isEmpty() ? QString() : QStringLiteral("  ") + unit_;
    const qreal needed =
        valueMetrics.horizontalAdvance(value_) + unitMetrics.horizontalAdvance(unitText);
    // Both parts shrink together: 200 pixels needed in a 150-pixel content width gives scale 0.75;
    // text that fits is drawn unscaled.
    const qreal scale = needed > content.width() ? content.width() / needed : 1.0;
    painter.save();
    // The descent is scaled too, so the scaled value's descenders end at the content's bottom.
    const qreal baseline = content.bottom() - valueMetrics.descent() * scale;
    painter.translate(content.left(), baseline);
    painter.scale(scale, scale);
    painter.setFont(valueFont);
    painter.setPen(scheme.onSurface);
    painter.drawText(QPointF(0, 0), value_);
    painter.setFont(unitFont);
    painter.setPen(scheme.onSurfaceVariant);
    // The unit starts at the value's unscaled width, since the painter's scale applies to both.
    painter.drawText(QPointF(valueMetrics.horizontalAdvance(value_), 0), unitText);
    painter.restore();
}

// ---- Chip -----------------------------------------------------------------------------------

namespace {

constexpr qreal chipHeight = 32;
constexpr qreal chipPad = 12;
constexpr qreal chipIcon = 16;

QFont chipLabelFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont chipCountFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

Chip::Chip(SidebarEntry entry, QWidget* parent) : QAbstractButton(parent), entry_(entry) {
    // Hover changes the fill in paintEvent.
    setAttribute(Qt::WA_Hover);  // repaints on entering and leaving
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab only, so a click does not leave a focus ring.
    setFocusPolicy(Qt::TabFocus);
    setText(chipLabel(entry));
    // Fixed at sizeHint, which ChipStrip also uses to place the chip.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::setState(int count, bool selected) {
    if (count != count_ || selected != selected_) {
        // The width depends on the count, so a count change updates the geometry; a change of
        // selection alone only repaints.
        const bool resize = (count > 0) != (count_ > 0) || count != count_;
        count_ = count;
        selected_ = selected;
        if (resize) {
            updateGeometry();
        }
        update();
    }
}

QSize Chip::sizeHint() const {
    // Padding, label, the icon and its gap (not for all) and the count with its gap when above
    // zero: a 40-pixel label with a 7-pixel count gives 24 + 40 + 22 + 13 = 99.
    qreal width = chipPad * 2 + QFontMetricsF(chipLabelFont(font())).horizontalAdvance(text());
    if (entry_ != SidebarEntry::all) {
        width += chipIcon + 6;
    }
    if (count_ > 0) {
        width +=
            6 + QFontMetricsF(chipCountFont(font())).horizontalAdvance(QString::number(count_));
    }
    return {static_cast<int>(std::ceil(width)), static_cast<int>(chipHeight)};
}

void Chip::keyPressEvent(QKeyEvent* event) {
    // Keys that clickOnReturn does not handle go to the base button handling.
    if (!clickOnReturn(this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = Brand::scheme();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Selected chips are filled with the on-surface colour, inverting the usual card look; hover
    // and press change only unselected chips.
    QColor fill = selected_ ? scheme.onSurface : cardColor(scheme);
    if (!selected_ && (underMouse() || isDown())) {
        fill = scheme.surfaceContainerHigh;
    }
    painter.setBrush(fill);
    // The selected chip has no border, as its fill already sets it apart.
    painter.setPen(selected_ ? QPen(Qt::NoPen) : QPen(scheme.outlineVariant, 1));
    painter.drawRoundedRect(box, chipHeight / 2, chipHeight / 2);

    // Text and icon take the surface colour on the inverted fill.
    const QColor ink = selected_ ? scheme.surface : scheme.onSurface;
    qreal x = chipPad;
    if (entry_ != SidebarEntry::all) {
        Brand::drawIcon(painter, QRectF(x, (height() - chipIcon) / 2, chipIcon, chipIcon),
                        viewEntryIcon(entry_), selected_ ? ink : scheme.onSurfaceVariant);
        x += chipIcon + 6;
    }
    const QFont labelFont = chipLabelFont(font());
    painter.setFont(labelFont);
    painter.setPen(ink);
    const qreal labelWidth = QFontMetricsF(labelFont).horizontalAdvance(text());
    // The label is drawn in a rect of its own width, and x moves past it for the count.
    painter.drawText(QRectF(x, 0, labelWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
    x += labelWidth;
    if (count_ > 0) {
        x += 6;
        painter.setFont(chipCountFont(font()));
        // The count is dimmer than the label: 70% of the ink when selected, the variant colour
        // otherwise.
        painter.setPen(selected_ ? Brand::withOpacity(ink, 0.7) : scheme.onSurfaceVariant);
        painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QString::number(count_));
    }
    if (hasFocus() && selected_) {
        // Inside the dark (light) fill, which the primary colour would not stand out from.
        Brand::drawFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), chipHeight / 2 - 2,
                             ink);
    } else if (hasFocus()) {
        // Unselected chips take the default ring around their full outline.
        Brand::drawFocusRing(painter, rect(), chipHeight / 2);
    }
}

// ---- ChipStrip ------------------------------------------------------------------------------

namespace {

// Chips are 8 apart; each arrow takes 28 pixels plus a 4-pixel gap, so scrolling leaves width − 64
// for the chips.
constexpr int chipSpacing = 8;
constexpr int arrowWidth = 28;
constexpr int arrowGap = 4;

int chipWidth(const Chip* chip) {
    // Widths come from sizeHint, so they follow each chip's current count.
    return chip->sizeHint().width();
}

}  // namespace

ChipStrip::ChipStrip(QWidget* parent) : QWidget(parent) {
    // The chips scroll inside this clip; the arrows stay at its ends.
    view_ = new QWidget(this);
    const auto arrow = [this](const char* icon, const QString& name, int step) {
        auto* button = new GlyphButton(QString::fromLatin1(icon), name, 20, this);
        button->setAccessibleName(name);
        button->setFixedSize(arrowWidth, static_cast<int>(chipHeight));
        // Arrows stay hidden until arrange finds the chips wider than the strip.
        button->hide();
        connect(button, &QAbstractButton::clicked, this, [this, step] { scrollBy(step); });
        return button;
    };
    // Each arrow moves the first chip in view by one, back or forward.
    previous_ = arrow("chevron_left", QStringLiteral("Earlier views"), -1);
    next_ = arrow("chevron_right", QStringLiteral("Later views"), 1);
    // Takes the width the row gives it; its natural width is the sum of offered chips.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ChipStrip::addChip(Chip* chip) {
    // Chips live inside view_, whose geometry clips those outside the room.
    chip->setParent(view_);
    // The strip watches each chip's focus to bring a tabbed-to chip into view.
    chip->installEventFilter(this);
    // Tab as on screen: the earlier arrow, the chips, the later arrow.
    setTabOrder(chips_.empty() ? static_cast<QWidget*>(previous_) : chips_.back(), chip);
    // Each new chip goes before the later arrow, which stays last in the tab order.
    setTabOrder(chip, next_);
    chips_.push_back(chip);
}

bool ChipStrip::offers(const Chip* chip) const {
    // An entry missing from entries_ leaves its chip hidden.
    return std::find(entries_.begin(), entries_.end(), chip->entry()) != entries_.end();
}

// In the order the chips were added, not the order of entries_.
std::vector<Chip*> ChipStrip::offered() const {
    std::vector<Chip*> shown;
    std::copy_if(chips_.begin(), chips_.end(), std::back_inserter(shown),
                 [this](const Chip* chip) { return offers(chip); });
    return shown;
}

void ChipStrip::setEntries(const std::vector<SidebarEntry>& entries) {
    entries_ = entries;
    const QSize before = sizeHint_;
    int total = 0;
    int widest = 0;
    const Chip* selected = nullptr;
    for (const Chip* chip : offered()) {
        // Natural width: chip widths with spacing between them, e.g. chips of 60 and 80 give 60 +
        // 8 + 80 = 148.
        total += (total > 0 ? chipSpacing : 0) + chipWidth(chip);
        widest = std::max(widest, chipWidth(chip));
        if (chip->selected()) {
            selected = chip;
        }
    }
    // The selected chip is followed into view only when the selection changes, not on every call.
    if (selected != selected_) {
        // A view chosen here or elsewhere: its chip comes into view.
        selected_ = selected;
        followSelected_ = true;
    }
    sizeHint_ = QSize(total, static_cast<int>(chipHeight));
    // Enough for the widest chip between the two arrows and their gaps: widest + 64.
    leastWidth_ = widest + 2 * (arrowWidth + arrowGap);
    // The layout is told only when the natural size changed; arrange still runs, as chips may have
    // changed within the same total.
    if (sizeHint_ != before) {
        updateGeometry();
    }
    arrange();
}

QSize ChipStrip::sizeHint() const {
    return sizeHint_;
}

QSize ChipStrip::minimumSizeHint() const {
    // When all chips fit in less than the arrow form's least width, their natural width is the
    // minimum.
    return {std::min(leastWidth_, sizeHint_.width()), static_cast<int>(chipHeight)};
}

void ChipStrip::scrollBy(int chips) {
    // A manual scroll stops following the selected chip until the selection changes again.
    followSelected_ = false;
    // May leave the valid range; arrange clamps it.
    first_ += chips;
    arrange();
}

void ChipStrip::bringIntoView(const Chip* chip) {
    const std::vector<Chip*> shown = offered();
    const auto at = std::find(shown.begin(), shown.end(), chip);
    // A chip not offered leaves the scroll position as it is.
    if (at == shown.end()) {
        return;
    }
    const int index = static_cast<int>(at - shown.begin());
    if (index < first_) {
        first_ = index;
        // A chip before the first in view simply becomes the first.
        return;
    }
    // Forward from the current first chip until the chip's right edge is within the room.
    const int room = width() - 2 * (arrowWidth + arrowGap);
    int extent = 0;
    for (int i = first_; i <= index; ++i) {
        extent += (i > first_ ? chipSpacing : 0) + chipWidth(shown[static_cast<std::size_t>(i)]);
    }
    // Drops chips from the front until the chip fits: widths 100, spacing 8, room 236, chip 3 from
    // first 0: 424, then 316, then 208 with first 2.
    while (extent > room && first_ < index) {
        extent -= chipWidth(shown[static_cast<std::size_t>(first_)]) + chipSpacing;
        ++first_;
    }
}

bool ChipStrip::eventFilter(QObject* watched, QEvent* event) {
    // Only while scrolling; the filter is installed only on chips, so the cast holds.
    if (event->type() == QEvent::FocusIn && scrolls_) {
        // Tab reaches chips scrolled out of view; the one it reaches comes into view.
        followSelected_ = false;
        bringIntoView(static_cast<const Chip*>(watched));
        arrange();
    }
    return QWidget::eventFilter(watched, event);
}

void ChipStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Each resize can change whether the strip scrolls and how many chips fit.
    arrange();
}

void ChipStrip::wheelEvent(QWheelEvent* event) {
    // Ignored while not scrolling, so the wheel goes on to the parent.
    if (!scrolls_) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    // A wheel turned either way: one chip per notch (120), a touchpad's small steps summed.
    wheelRest_ += std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
    // Integer division keeps the remainder: 200 gives one step and a rest of 80; −50 gives none
    // and stays −50.
    const int steps = wheelRest_ / 120;
    wheelRest_ -= steps * 120;
    if (steps != 0) {
        // Turning forward (positive delta) moves toward earlier chips.
        scrollBy(-steps);
    }
    event->accept();
}

void ChipStrip::arrange() {
    for (Chip* chip : chips_) {
        // Chips no longer offered are hidden; the offered ones are shown below.
        if (!offers(chip)) {
            chip->hide();
        }
    }
    const std::vector<Chip*> shown = offered();
    const int count = static_cast<int>(shown.size());
    const int height = static_cast<int>(chipHeight);
    // Scrolls only when the chips' natural width is wider than the strip.
    scrolls_ = sizeHint_.width() > width();
    const int room = scrolls_ ? width() - 2 * (arrowWidth + arrowGap) : width();
    // The last first chip: from there on every chip fits.
    int lastFirst = count > 0 ? count - 1 : 0;
    for (int extent = 0; lastFirst >= 0; --lastFirst) {
        extent +=
            (extent > 0 ? chipSpacing : 0) + chipWidth(shown[static_cast<std::size_t>(lastFirst)]);
        if (extent > room) {
            break;
        }
    }
    lastFirst = std::min(lastFirst + 1, std::max(count - 1, 0));
    // Without scrolling every chip is placed from the start.
    if (!scrolls_) {
        lastFirst = 0;
    }
    // followSelected_ stays set until a manual scroll or focus clears it, so every arrange keeps
    // the selected chip in view.
    if (followSelected_ && selected_ != nullptr) {
        bringIntoView(selected_);
    }
    // The clamp comes after bringIntoView, so its result is kept within range too.
    first_ = std::clamp(first_, 0, lastFirst);

    // The chips from the first in view on, at their places; the clip ends after the last one
    // that fits whole, so the next is left out rather than cut.
    int offset = 0;
    // Chips before the first in view shift the row left by their widths and spacing.
    for (int i = 0; i < first_; ++i) {
        offset += chipWidth(shown[static_cast<std::size_t>(i)]) + chipSpacing;
    }
    int x = 0;
    int end = 0;
    // All offered chips are placed, those before the first in view at negative x, outside view_.
    for (Chip* chip : shown) {
        const int left = x - offset;
        chip->setGeometry(left, 0, chipWidth(chip), height);
        chip->show();
        // end is the right edge of the last chip lying whole inside the room.
        if (left >= 0 && left + chipWidth(chip) <= room) {
            end = left + chipWidth(chip);
        }
        x += chipWidth(chip) + chipSpacing;
    }
    const int viewLeft = scrolls_ ? arrowWidth + arrowGap : 0;
    // Cut at end so a partly fitting chip is hidden whole; without scrolling the view spans the
    // strip.
    view_->setGeometry(viewLeft, 0, scrolls_ ? end : width(), height);
    previous_->move(0, 0);
    // The later arrow sits at the right edge, outside the chips' view.
    next_->move(width() - arrowWidth, 0);
    previous_->setVisible(scrolls_);
    next_->setVisible(scrolls_);
    // The earlier arrow works only with chips before the first in view, the later one only until
    // the last first chip.
    previous_->setEnabled(first_ > 0);
    next_->setEnabled(first_ < lastFirst);
}

// ---- CardDelegate ---------------------------------------------------------------------------

namespace {

constexpr qreal cardRadius = 14;
constexpr int cardPadX = 14;
constexpr int cardPadY = 12;
// The file tile is a 44-pixel square at the left of the top row; the buttons and text are centred
// on it.
constexpr int cardTile = 44;
constexpr int cardGap = 12;
constexpr int textGap = 4;
// A full sweep of the running bar.
constexpr qint64 runPeriodMs = 1500;

QFont sizedFont(QFont font, int pixels, int weight) {
    // Takes the font by value, so the caller's font is left unchanged.
    font.setPixelSize(pixels);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// The action and "More" buttons at the right of a card's top row.
std::pair<QRect, QRect> cardButtons(const QRect& rect) {
    const QRect content = rect.adjusted(cardPadX, cardPadY, -cardPadX, -cardPadY);
    // The More button at the content's right edge, vertically centred on the tile.
    const QRect more(content.right() + 1 - itemButtonSide,
                     content.top() + (cardTile - itemButtonSide) / 2, itemButtonSide,
                     itemButtonSide);
    // The action button sits one button width and a card gap to the left of More.
    return {more.translated(-(itemButtonSide + cardGap), 0), more};
}

// Where the parts of a card lie in its rectangle.
struct CardGeometry {
    QRectF tile;
    QRectF name;
    QRectF status;
    QRect action;
    QRect more;
    QRectF progress;
};

// Lays out a card from its rect and the view's font alone, so paint and the button hit areas share
// the same geometry.
CardGeometry cardGeometry(const QRect& rect, const QFont& base) {
    CardGeometry g;
    const QRect content = rect.adjusted(cardPadX, cardPadY, -cardPadX, -cardPadY);
    const int top = content.top();
    g.tile = QRectF(content.left(), top, cardTile, cardTile);
    std::tie(g.action, g.more) = cardButtons(rect);
    const int textLeft = content.left() + cardTile + cardGap;
    // Text spans from the tile to the action button, never a negative width on narrow cards.
    const int textWidth = std::max(0, g.action.left() - cardGap - textLeft);
    const int nameHeight = qCeil(QFontMetricsF(sizedFont(base, 14, QFont::DemiBold)).height());
    const int statusHeight = qCeil(QFontMetricsF(sizedFont(base, 12, QFont::DemiBold)).height());
    // The spare height goes above and below the two lines, the odd pixel above.
    const int textTop = top + (cardTile - nameHeight - textGap - statusHeight + 1) / 2;
    g.name = QRectF(textLeft, textTop, textWidth, nameHeight);
    g.status = QRectF(textLeft, textTop + nameHeight + textGap, textWidth, statusHeight);
    // The progress bar is the bottom 6 pixels of the content, across its full width.
    g.progress = QRectF(content.left(), content.bottom() + 1 - 6, content.width(), 6);
    return g;
}

}  // namespace

CardDelegate::CardDelegate(DownloadsController& controller, QObject* parent)
    : ItemListDelegate(parent), controller_(controller) {
    // The clock runs from the delegate's creation; paint reads it for the running bar's phase.
    clock_.start();
}

QSize CardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Fills the given width at a fixed card height.
    return {option.rect.width(), cardHeight};
}

qreal CardDelegate::cornerRadius() const {
    return cardRadius;
}

bool CardDelegate::animates(const DownloadItem& item) const {
    // Animates only items whose progress is indeterminate.
    return SlimProgress::isIndeterminate(item);
}

std::vector<ItemButton> CardDelegate::buttons(const DownloadItem&, const QRect& rect, bool,
                                              bool) const {
    // The same rects for every item and state, matching where paint draws the buttons.
    const auto [action, more] = cardButtons(rect);
    return {{ItemPart::action, action}, {ItemPart::more, more}};
}

void CardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const DownloadItem* found = itemOf(index);
    // A row with no item paints nothing.
    if (found == nullptr) {
        return;
    }
    const DownloadItem& item = *found;
    const ColorScheme scheme = Brand::scheme();
    QPainter& p = *painter;
    // Saved and restored, since paintCardBox and the rest leave the pen, brush and hints changed.
    p.save();
    const QRectF box(option.rect);
    paintCardBox(p, box, cardRadius, scheme.outlineVariant, 1);
    if (controller_.selection().contains(item.id)) {
        // The selection overlay is drawn over the box, before the contents.
        Brand::drawSelectedRow(p, box, cardRadius);
    }
    const CardGeometry g = cardGeometry(option.rect, option.font);
    FileTile::paint(p, g.tile, item.category, false);
    // The name is the index's display data, in one bold 14-pixel run.
    paintRuns(p, g.name, {{index.data().toString(), Ink::onSurface, QFont::DemiBold, 14}},
              option.font);
    paintRuns(p, g.status,
              cardStatusRuns(item, QDateTime::currentDateTime(), controller_.fileWork(item.id)),
              option.font);
    for (const auto& [part, area, icon] :
         {std::tuple(ItemPart::action, g.action, itemAction(item).icon),
          std::tuple(ItemPart::more, g.more, QString::fromLatin1(icons::moreHorizontal))}) {
        // Hover and press are checked per part, so only the button under the mouse reacts.
        paintItemButton(p, area, true, isHovered(option, index, part), isDown(option, index, part),
                        icon);
    }
    // Phase runs 0 to 1 every 1500 ms: 2250 ms elapsed gives 750 / 1500 = 0.5.
    const qreal phase = static_cast<qreal>(clock_.elapsed() % runPeriodMs) / runPeriodMs;
    SlimProgress::paint(p, g.progress, item, scheme, phase);
    p.restore();
}

}  // namespace dashboard
}  // namespace quillmar::ui
