/*
 * Holds the painting helpers, text labels and small widgets that the download layouts share. The
 * label functions turn one DownloadItem, or the controller's totals, into short strings and
 * colours, and itemAction picks the single action a card offers for each status, which
 * runItemAction then carries out. paintCached draws a picture once into a QPixmapCache entry keyed
 * by the caller's string plus its sub-pixel placement and device ratio, and both paintItemButton
 * and FileTile::paint draw through it. SlimProgress paints a progress track, and GradientButton is
 * a self-painted button with a drop shadow; the pixmap cache is the only state these pieces share.
 */
#include "app/src/ui/layouts/item_views.hpp"

#include <QDateTime>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QUrl>

#include <cmath>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"

namespace quillmar::ui {
namespace {

// stateLabel uses this test, while itemAction reads retry_at on its own for failed items.
bool retryPending(const DownloadItem& item) {
    return item.status == DownloadStatus::failed && item.retry_at.has_value();
}

// Round half up at `decimals` places. A small allowance keeps values such as 4.4999999999999996
// (0.045 * 100 in binary) on the side their decimal form is meant to be.
QString roundedPercent(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // Worked example: value 7.25 with 1 decimal gives scale 10, then 72.5 + 0.5 = 73, floored, so
    // 7.3 is shown.
    const double rounded = std::floor(value * scale + 0.5 + 1e-9) / scale;
    return QString::number(rounded, 'f', decimals) + QLatin1Char('%');
}

constexpr int iconSize = 18;

}  // namespace

void paintCached(QPainter& painter, const QRectF& rect, const QString& key,
                 const std::function<void(QPainter& painter, const QRectF& rect)>& paint) {
    const QTransform& transform = painter.worldTransform();
    // A scaled or rotated transform would blur a cached pixmap, and an empty rectangle would give
    // a zero-sized one, so both cases are painted directly.
    if (transform.type() > QTransform::TxTranslate || rect.isEmpty()) {
        paint(painter, rect);
        return;
    }
    // Whole pixels of the device: the picture keeps the fraction of the rectangle's place, so
    // that it looks as drawn in place.
    const QPointF shift(transform.dx(), transform.dy());
    const QPointF topLeft = rect.topLeft() + shift;
    // Example: rect.topLeft (10.3, 4) with a translation of (100.5, 0) gives a device top-left of
    // (110.8, 4), an origin of (110, 4) and a local rectangle starting at (0.8, 0).
    const QPointF origin(std::floor(topLeft.x()), std::floor(topLeft.y()));
    const QRectF local(topLeft - origin, rect.size());
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // The fraction, size and ratio go into the key, so the same drawing at another sub-pixel place
    // or DPI gets its own pixmap; callers must put everything else that changes the drawing into
    // `key`.
    const QString fullKey = key + QStringLiteral("|%1,%2,%3,%4@%5")
                                      .arg(local.x())
                                      .arg(local.y())
                                      .arg(local.width())
                                      .arg(local.height())
                                      .arg(ratio);
    QPixmap picture;
    if (!QPixmapCache::find(fullKey, &picture)) {
        // The pixmap reaches one pixel past the local rectangle in device pixels: a local x of 0.8
        // and width 30 at ratio 2 gives qCeil(31.8 * 2) = 64.
        picture = QPixmap(qCeil((local.right() + 1) * ratio), qCeil((local.bottom() + 1) * ratio));
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter into(&picture);
        paint(into, local);
        into.end();
        QPixmapCache::insert(fullKey, picture);
    }
    // Subtracting the shift cancels the translation, so the pixmap's corner lands exactly on the
    // whole device pixel `origin`.
    painter.drawPixmap(origin - shift, picture);
}

void paintItemButton(QPainter& painter, const QRectF& rect, bool tonal, bool hovered, bool down,
                     const QString& icon, bool enabled) {
    const ColorScheme s = Brand::scheme();
    QColor background = Qt::transparent;
    if (tonal) {
        // A tonal button always has a tint, and a press wins over hover; a plain button stays
        // transparent unless hovered or down.
        background = Brand::withOpacity(s.primary, down ? 0.26 : hovered ? 0.20 : 0.13);
    } else if (hovered || down) {
        background = Brand::withOpacity(s.onSurface, down ? 0.12 : 0.08);
    }
    QColor ink = tonal ? s.primary : s.onSurfaceVariant;
    // Disabling changes only the ink; the background still follows hover and press.
    if (!enabled) {
        ink = Brand::withOpacity(s.onSurface, 0.38);
    }
    // Cache entries are shared by every button with the same colours and icon, and a theme change
    // brings new colours and so new keys.
    const QString key =
        QStringLiteral("item-button|%1|%2|%3").arg(background.rgba()).arg(ink.rgba()).arg(icon);
    paintCached(painter, rect, key, [&](QPainter& into, const QRectF& area) {
        into.setRenderHint(QPainter::Antialiasing);
        into.setPen(Qt::NoPen);
        into.setBrush(background);
        // The 1 px inset and a radius of half the height minus 1 give a pill-shaped background.
        into.drawRoundedRect(area.adjusted(1, 1, -1, -1), area.height() / 2 - 1,
                             area.height() / 2 - 1);
        const QRectF iconRect(area.center().x() - iconSize / 2.0,
                              area.center().y() - iconSize / 2.0, iconSize, iconSize);
        Brand::drawIcon(into, iconRect, icon, ink);
    });
}

// ---- labels -------------------------------------------------------------------------------

QString activitySummary(const DownloadsController& controller) {
    const int active = controller.activeCount();
    // With 3 active downloads this reads "3 downloading · " followed by the combined speed.
    if (active == 0) {
        return QStringLiteral("Idle");
    }
    return QString::number(active) + QStringLiteral(" downloading · ") +
           formatSpeed(controller.totalSpeed());
}

QString percentLabel(const DownloadItem& item) {
    // A completed item shows 100% even if its fraction is unknown; other items with no fraction
    // show the bytes they have.
    if (item.status == DownloadStatus::completed) {
        return QStringLiteral("100%");
    }
    const std::optional<double> part = fraction(item);
    if (!part) {
        return formatBytes(item.downloaded);
    }
    // Under 10% one decimal is kept: 0.0456 gives "4.6%", while 0.456 gives 45.6, which rounds to
    // "46%".
    return roundedPercent(*part * 100.0, *part < 0.1 ? 1 : 0);
}

QColor progressColor(const DownloadItem& item, const ColorScheme& scheme) {
    switch (item.status) {
        case DownloadStatus::completed:
            return brand::done;
        case DownloadStatus::failed:
            return scheme.error;
        case DownloadStatus::downloading:
            return scheme.primary;
        case DownloadStatus::queued:
        case DownloadStatus::paused:
        case DownloadStatus::scheduled:
            // Queued, paused and scheduled items use the neutral outline colour.
            break;
    }
    return scheme.outline;
}

QString sizeLabel(const DownloadItem& item) {
    if (!item.total) {
        return QStringLiteral("—");
    }
    // Files and completed items show their exact size; other kinds still in progress get a "~" to
    // mark the total as approximate.
    if (item.kind == DownloadKind::file || item.status == DownloadStatus::completed) {
        return formatBytes(*item.total);
    }
    return QStringLiteral("~") + formatBytes(*item.total);
}

QString bytesLabel(const DownloadItem& item) {
    if (item.status == DownloadStatus::completed) {
        // A completed item with no known total falls back to its downloaded byte count.
        return formatBytes(item.total.value_or(item.downloaded));
    }
    if (item.total) {
        // The part after the slash comes from sizeLabel, so it may carry the "~".
        return formatBytes(item.downloaded) + QStringLiteral(" / ") + sizeLabel(item);
    }
    return formatBytes(item.downloaded);
}

QString stateLabel(const DownloadItem& item, std::optional<FileWork> work) {
    // Renaming or moving takes precedence over converting, then over a pending retry, and only
    // then over the status.
    if (work) {
        return *work == FileWork::renaming ? QStringLiteral("Renaming…")
                                           : QStringLiteral("Moving…");
    }
    if (item.converting) {
        return QStringLiteral("Converting");
    }
    if (retryPending(item)) {
        return QStringLiteral("Retrying at ") + formatClock(*item.retry_at);
    }
    switch (item.status) {
        case DownloadStatus::downloading:
            return formatSpeed(item.speed);
        case DownloadStatus::queued:
            return QStringLiteral("Queued");
        case DownloadStatus::scheduled:
            return QStringLiteral("Scheduled");
        case DownloadStatus::paused:
            return QStringLiteral("Paused");
        case DownloadStatus::completed:
            return QStringLiteral("Completed");
        case DownloadStatus::failed:
            break;
    }
    // Only a failed item with no retry time set reaches this line.
    return QStringLiteral("Failed");
}

std::optional<bool> resumableOf(const DownloadItem& item) {
    // Any kind other than a file counts as resumable, and a file counts as resumable when its own
    // flag is set.
    if (item.kind != DownloadKind::file || item.resumable) {
        return true;
    }
    // A file that is not complete, with no total and no bytes yet, gives nothing to judge by, so
    // resumableLabel shows "Unknown".
    if (!item.total && item.downloaded == 0 && item.status != DownloadStatus::completed) {
        return std::nullopt;
    }
    return false;
}

QString resumableLabel(const DownloadItem& item) {
    const auto resumable = resumableOf(item);
    if (!resumable) {
        return QStringLiteral("Unknown");
    }
    return *resumable ? QStringLiteral("Yes") : QStringLiteral("No");
}

std::optional<QString> etaLabel(const DownloadItem& item) {
    // An ETA is shown only while downloading with a known total; the remaining bytes are total
    // minus downloaded.
    if (item.status != DownloadStatus::downloading || !item.total) {
        return std::nullopt;
    }
    return formatEta(*item.total - item.downloaded, item.speed);
}

std::optional<QString> totalEta(const DownloadsController& controller) {
    const std::int64_t remaining = controller.remainingBytes();
    // With nothing left to fetch (zero or less), no overall ETA is shown.
    if (remaining < 1) {
        return std::nullopt;
    }
    return formatEta(remaining, controller.totalSpeed());
}

QString hostOf(const QString& address) {
    // If the address does not parse strictly or has no host (a bare path, for example), it is
    // returned unchanged.
    const QUrl url(address, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        return url.host();
    }
    return address;
}

ItemAction itemAction(const DownloadItem& item) {
    // Completed maps to show in folder, paused to resume and scheduled to start now; a failed item
    // with no retry time maps to retry; downloading, queued and failed-awaiting-retry all fall
    // through to pause.
    switch (item.status) {
        case DownloadStatus::completed:
            return {ItemActionKind::showInFolder, QString::fromLatin1(icons::openFolder),
                    QStringLiteral("Show in folder")};
        case DownloadStatus::failed:
            if (!item.retry_at) {
                return {ItemActionKind::retry, QString::fromLatin1(icons::refresh),
                        QStringLiteral("Retry")};
            }
            break;  // waiting for its retry: it pauses like a running download
        case DownloadStatus::downloading:
        case DownloadStatus::queued:
            break;
        case DownloadStatus::paused:
            return {ItemActionKind::resume, QString::fromLatin1(icons::play),
                    QStringLiteral("Resume")};
        case DownloadStatus::scheduled:
            return {ItemActionKind::startNow, QString::fromLatin1(icons::play),
                    QStringLiteral("Start now")};
    }
    return {ItemActionKind::pause, QString::fromLatin1(icons::pause), QStringLiteral("Pause")};
}

void runItemAction(DownloadsController& controller, const DownloadItem& item) {
    // Showing the folder is handled here; every other action kind is passed to controller.toggle
    // with the item.
    if (itemAction(item).kind == ItemActionKind::showInFolder) {
        showInFolder(fullPath(item));
        return;
    }
    controller.toggle(item);
}

// ---- FileTile -----------------------------------------------------------------------------

FileTile::FileTile(Category category, qreal size, bool solid, QWidget* parent)
    : QWidget(parent), category_(category), size_(size), solid_(solid) {
    // The size is rounded up so that a fractional tile still fits inside the widget.
    const int side = qCeil(size);
    setFixedSize(side, side);
}

void FileTile::setCategory(Category category) {
    // Setting the same category again causes no repaint.
    if (category != category_) {
        category_ = category;
        update();
    }
}

QSize FileTile::sizeHint() const {
    return {qCeil(size_), qCeil(size_)};
}

void FileTile::paint(QPainter& painter, const QRectF& rect, Category category, bool solid) {
    const QColor colour = Brand::categoryColor(category);
    // The size is left out of the key because paintCached adds the rectangle's size itself.
    const QString key = QStringLiteral("file-tile|%1|%2|%3")
                            .arg(colour.rgba())
                            .arg(solid ? 1 : 0)
                            .arg(Brand::categoryIcon(category));
    paintCached(painter, rect, key, [&](QPainter& into, const QRectF& area) {
        into.setRenderHint(QPainter::Antialiasing);
        const qreal size = qMin(area.width(), area.height());
        // The square is centred in the area, with a corner radius of 28% of its side and an icon
        // 56% of it: a side of 40 gives a radius of 11.2 and an icon of 22.4.
        const QRectF square(area.center().x() - size / 2, area.center().y() - size / 2, size, size);
        into.setPen(Qt::NoPen);
        // A solid tile has a full-colour fill and a white icon; otherwise the fill is a 22% tint
        // and the icon takes the colour.
        into.setBrush(solid ? colour : Brand::withOpacity(colour, 0.22));
        into.drawRoundedRect(square, 0.28 * size, 0.28 * size);
        const qreal iconSide = 0.56 * size;
        const QRectF iconRect(square.center().x() - iconSide / 2,
                              square.center().y() - iconSide / 2, iconSide, iconSide);
        Brand::drawIcon(into, iconRect, Brand::categoryIcon(category),
                        solid ? QColor(Qt::white) : colour);
    });
}

void FileTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, size_, size_), category_, solid_);
}

// ---- SlimProgress -------------------------------------------------------------------------

bool SlimProgress::isIndeterminate(const DownloadItem& item) {
    // A download whose fraction is unknown shows the moving segment instead of a filled part.
    return item.status == DownloadStatus::downloading && !fraction(item).has_value();
}

void SlimProgress::paint(QPainter& painter, const QRectF& rect, const DownloadItem& item,
                         const ColorScheme& scheme, qreal phase) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The radius is capped at 6 px and at half the height, so thin bars stay fully rounded.
    const qreal radius = qMin<qreal>(6, rect.height() / 2);
    const QColor track =
        scheme.surfaceContainerHighest.isValid() ? scheme.surfaceContainerHighest : scheme.surface;
    painter.setBrush(track);
    painter.drawRoundedRect(rect, radius, radius);

    QPainterPath clip;
    clip.addRoundedRect(rect, radius, radius);
    // The clip keeps the fill and the running segment inside the track's rounded ends.
    painter.setClipPath(clip);
    if (isIndeterminate(item)) {
        // A third of the track runs from left to right and wraps around.
        const qreal width = rect.width() / 3;
        // At phase 0 the segment lies just left of the track and at phase 1 just right of it: on a
        // 300 px track the segment is 100 px, and at phase 0.5 it starts 100 px in.
        const qreal x = rect.left() - width + phase * (rect.width() + width);
        painter.setBrush(scheme.primary);
        painter.drawRoundedRect(QRectF(x, rect.top(), width, rect.height()), radius, radius);
    } else {
        const qreal progress = DownloadsController::progressOf(item);
        if (progress > 0) {
            const QRectF filled(rect.left(), rect.top(), rect.width() * progress, rect.height());
            if (item.status == DownloadStatus::downloading) {
                // The gradient spans the whole track, so the colour at the end of the fill depends
                // on the progress; other statuses use a flat progressColor.
                painter.setBrush(Brand::gradient(rect));
            } else {
                painter.setBrush(progressColor(item, scheme));
            }
            painter.drawRoundedRect(filled, radius, radius);
        }
    }
    // Restoring removes the clip, brush and render hint for the caller.
    painter.restore();
}

// ---- GradientButton -----------------------------------------------------------------------

GradientButton::GradientButton(const QString& icon, const QString& label, bool large,
                               QWidget* parent)
    : QAbstractButton(parent), icon_(icon), large_(large) {
    setAttribute(Qt::WA_Hover);  // repaints on entering and leaving
    setText(label);
    setCursor(Qt::PointingHandCursor);
    // With TabFocus, a click does not give the button focus.
    setFocusPolicy(Qt::TabFocus);
    QFont font = this->font();
    font.setPixelSize(large ? 15 : 14);
    font.setWeight(QFont::DemiBold);
    setFont(font);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(Brand::withOpacity(brand::seed, 0.30));
    shadow->setBlurRadius(large ? 24 : 14);
    shadow->setOffset(0, large ? 6 : 4);
    setGraphicsEffect(shadow);
}

QSize GradientButton::sizeHint() const {
    const int icon = large_ ? 20 : 18;
    const int padX = large_ ? 22 : 16;
    const int padY = large_ ? 14 : 9;
    const int gap = 8;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    // Example: a small button whose text is 60 px wide is 32 + 18 + 8 + 60 = 118 px wide and 18 px
    // plus the larger of 18 and the font height tall.
    return {padX * 2 + icon + gap + textWidth, padY * 2 + qMax(icon, metrics.height())};
}

void GradientButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::gradient(area));
    painter.drawRoundedRect(area, 10, 10);
    if (isDown() || underMouse()) {
        // A white overlay lightens the gradient, more strongly while pressed (alpha 46) than on
        // hover (26).
        painter.setBrush(QColor(255, 255, 255, isDown() ? 46 : 26));
        painter.drawRoundedRect(area, 10, 10);
    }
    const int icon = large_ ? 20 : 18;
    const int gap = 8;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const qreal contentWidth = icon + gap + textWidth;
    // The icon and the text are centred together as one block.
    const qreal left = area.center().x() - contentWidth / 2;
    Brand::drawIcon(painter, QRectF(left, area.center().y() - icon / 2.0, icon, icon), icon_,
                    Qt::white);
    painter.setPen(Qt::white);
    painter.setFont(font());
    if (hasFocus()) {
        // Inside the gradient, which the primary colour would not stand out from.
        Brand::drawFocusRing(painter, area.adjusted(2, 2, -2, -2), 8, Qt::white);
    }
    painter.drawText(QRectF(left + icon + gap, area.top(), textWidth + 2, area.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace quillmar::ui
