/*
 * Implements the shared layout pieces: Return and Enter handling for buttons, dialog openers bound
 * to a parent and the controller, the icon of each view entry, the logo at the screen's pixel
 * ratio, the split of a formatted number from its unit, the colour of each ink role, and the
 * measuring and painting of styled text runs on one baseline. Colours come from Brand::scheme()
 * only when painting or when an icon is rebuilt, so Glyph and GlyphButton follow a theme switch
 * without being told. The returned openers hold the controller by reference and the parent as a
 * raw pointer, so both must outlive them.
 */
#include "app/src/ui/layouts/layout_widgets.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/product_logo.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/brand.hpp"

namespace quillmar::ui {

bool clickOnReturn(QAbstractButton* button, QKeyEvent* event) {
    // Masking out the keypad flag lets the keypad's Enter count as plain; Shift+Return,
    // Ctrl+Return and the like return false and keep their default handling.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!plain || (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)) {
        return false;
    }
    // A held key clicks only once, yet its repeats are still accepted and reported as handled, so
    // they never reach the button's default handling either.
    if (!event->isAutoRepeat()) {
        button->click();
    }
    event->accept();
    return true;
}

std::function<void(const std::optional<QString>& url)> addDialogOpener(
    QWidget* parent, DownloadsController& controller) {
    return [parent, &controller](const std::optional<QString>& url) {
        // Each call builds fresh options with only the link set, so a nullopt opens the dialog
        // with an empty link box.
        AddDialogOptions options;
        options.url = url;
        showAddDialog(parent, controller, std::move(options));
    };
}

std::function<void(const QString& initialText)> batchDialogOpener(QWidget* parent,
                                                                  DownloadsController& controller) {
    return [parent, &controller](const QString& initialText) {
        showBatchDialog(parent, controller, initialText);
    };
}

// ---- icons and logo -------------------------------------------------------------------------

QString viewEntryIcon(SidebarEntry entry) {
    // The switch names every entry; `other` breaks out to the shared fallback, which also catches
    // any value outside the enum.
    switch (entry) {
        case SidebarEntry::all:
            return QString::fromLatin1(icons::inbox);
        case SidebarEntry::active:
            return QString::fromLatin1(icons::downloading);
        case SidebarEntry::unfinished:
            return QStringLiteral("pending");
        case SidebarEntry::scheduled:
            return QString::fromLatin1(icons::event);
        case SidebarEntry::completed:
            return QString::fromLatin1(icons::taskDone);
        case SidebarEntry::video:
            return Brand::categoryIcon(Category::video);
        case SidebarEntry::music:
            return Brand::categoryIcon(Category::music);
        case SidebarEntry::documents:
            return Brand::categoryIcon(Category::documents);
        case SidebarEntry::compressed:
            return Brand::categoryIcon(Category::compressed);
        case SidebarEntry::programs:
            return Brand::categoryIcon(Category::programs);
        case SidebarEntry::other:
            break;
    }
    return Brand::categoryIcon(Category::other);
}

QPixmap logoPixmap(int size) {
    // Before an application exists qGuiApp is null, and the logo is drawn at a ratio of 1.0.
    return productLogo(size, qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0);
}

std::pair<QString, QString> splitNumberUnit(const QString& text) {
    // Only the first space splits: "1.50 MB/s" gives "1.50" and "MB/s", "2 of 3" gives "2" and "of
    // 3", "Idle" gives "Idle" and an empty unit.
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    if (space < 0) {
        return {text, QString()};
    }
    return {text.left(space), text.mid(space + 1)};
}

QColor inkColor(Ink ink, const ColorScheme& scheme) {
    switch (ink) {
        case Ink::onSurface:
            return scheme.onSurface;
        case Ink::muted:
            return scheme.onSurfaceVariant;
        case Ink::primary:
            return scheme.primary;
        case Ink::error:
            return scheme.error;
        case Ink::done:
            return brand::done;
        case Ink::sky:
            return brand::seed;
        case Ink::outline:
            return scheme.outline;
        case Ink::white:
            break;
    }
    // Ink::white and any value outside the enum both end here.
    return Qt::white;
}

// ---- text runs ------------------------------------------------------------------------------

namespace {

QFont runFont(const QFont& base, const TextRun& run) {
    QFont font = base;
    font.setPixelSize(run.pixelSize);
    // `weight` holds a QFont::Weight value such as 400, so the cast keeps its number.
    font.setWeight(static_cast<QFont::Weight>(run.weight));
    return font;
}

}  // namespace

QString runsText(const std::vector<TextRun>& runs) {
    QString all;
    for (const TextRun& run : runs) {
        all += run.text;
    }
    return all;
}

QSizeF runsSize(const std::vector<TextRun>& runs, const QFont& base) {
    // Width is the sum of the runs' advances and height the tallest run; an empty list is 0 wide
    // but one base-font line high, so an empty line still takes its room.
    qreal width = 0;
    qreal height = 0;
    for (const TextRun& run : runs) {
        const QFontMetricsF metrics(runFont(base, run));
        width += metrics.horizontalAdvance(run.text);
        height = std::max(height, metrics.height());
    }
    if (runs.empty()) {
        height = QFontMetricsF(base).height();
    }
    return {width, height};
}

void paintRuns(QPainter& painter, const QRectF& rect, const std::vector<TextRun>& runs,
               const QFont& base, bool alignRight) {
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    const ColorScheme scheme = Brand::scheme();
    const QSizeF size = runsSize(runs, base);
    // Whole pixels, as a line of the text's own height centred in the rectangle would stand.
    const qreal available = rect.width();
    qreal x = 0;
    if (alignRight) {
        // Right alignment starts at the spare width: a 100 px rectangle and runs 60.3 px wide
        // start at 100 − 61 = 39; runs wider than the rectangle start at 0 and are cut.
        x = std::max<qreal>(0, available - std::ceil(size.width()));
    }
    // One shared baseline, so that runs of different sizes sit on one line.
    qreal ascent = 0;
    for (const TextRun& run : runs) {
        ascent = std::max(ascent, QFontMetricsF(runFont(base, run)).ascent());
    }
    // Example: top 10, height 32, text 17.6 high → ceil 18, (32 − 18) / 2 = 7, so the baseline is
    // 17 plus the tallest ascent.
    const qreal baseline =
        rect.top() + std::floor((rect.height() - std::ceil(size.height())) / 2.0) + ascent;
    for (const TextRun& run : runs) {
        const QFont font = runFont(base, run);
        const QFontMetricsF metrics(font);
        QString text = run.text;
        qreal advance = metrics.horizontalAdvance(text);
        // The first run that overflows is elided to the width left and the loop stops there, so no
        // later run is drawn; with no width left the elided text may be empty.
        const bool cut = x + advance > available;
        if (cut) {
            text = metrics.elidedText(text, Qt::ElideRight, available - x);
            advance = metrics.horizontalAdvance(text);
        }
        painter.setFont(font);
        painter.setPen(inkColor(run.ink, scheme));
        painter.drawText(QPointF(rect.left() + x, baseline), text);
        x += advance;
        if (cut) {
            break;
        }
    }
    painter.restore();
}

// ---- Glyph ----------------------------------------------------------------------------------

Glyph::Glyph(const QString& name, Ink ink, int size, QWidget* parent)
    : QWidget(parent), name_(name), ink_(ink) {
    setFixedSize(size, size);
}

void Glyph::setGlyph(const QString& name, Ink ink, const QColor& color) {
    // Repaints only on a real change; the default invalid colour means "use the role".
    if (name != name_ || ink != ink_ || color != color_) {
        name_ = name;
        ink_ = ink;
        color_ = color;
        update();
    }
}

QColor Glyph::color() const {
    // A valid colour from setGlyph wins over the role; otherwise the role is resolved against the
    // scheme in effect at each paint.
    return color_.isValid() ? color_ : inkColor(ink_, Brand::scheme());
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    Brand::drawIcon(painter, rect(), name_, color());
}

// ---- GlyphButton ----------------------------------------------------------------------------

GlyphButton::GlyphButton(const QString& icon, const QString& tooltip, int iconSize, QWidget* parent)
    : QToolButton(parent), icon_(icon), iconSize_(iconSize) {
    setProperty("toolbarButton", true);
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(iconSize, iconSize));
    setToolTip(tooltip);
    paintIcon();
}

void GlyphButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The icon is a pixmap built in one colour, so it is rebuilt when the palette or style
    // changes; the base handler runs first.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        paintIcon();
    }
}

void GlyphButton::paintIcon() {
    // The colour is always the scheme's onSurfaceVariant at the time of the call, whatever the
    // tooltip or state.
    setIcon(Brand::icon(icon_, Brand::scheme().onSurfaceVariant, iconSize_));
}

}  // namespace quillmar::ui
