#include "app/src/ui/layouts/layout_widgets.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/item_menu.hpp"

namespace quillmar::ui {

std::function<void(const std::optional<QString>& url)> addDialogOpener(
    QWidget* parent, DownloadsController& controller) {
    return [parent, &controller](const std::optional<QString>& url) {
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

QScrollArea* scrollingColumn(QLayout* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget(scroll);
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);
    column->addLayout(content);
    column->addStretch(1);
    scroll->setWidget(canvas);
    // setWidget() makes the canvas paint its background; both stay see-through.
    scroll->viewport()->setAutoFillBackground(false);
    canvas->setAutoFillBackground(false);
    return scroll;
}

// ---- icons and logo -------------------------------------------------------------------------

QString viewEntryIcon(SidebarEntry entry) {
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
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    const QString asset =
        QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets/icon.png");
    if (QFile::exists(asset)) {
        QPixmap pixmap(asset);
        if (!pixmap.isNull()) {
            pixmap = pixmap.scaled(QSize(size, size) * ratio, Qt::KeepAspectRatio,
                                   Qt::SmoothTransformation);
            pixmap.setDevicePixelRatio(ratio);
            return pixmap;
        }
    }
    // No bundled image (a test or a bare build): the brand's mark.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, 0, size, size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::gradient(square));
    painter.drawRoundedRect(square, size * 0.28, size * 0.28);
    Brand::drawIcon(painter, square.adjusted(size * 0.18, size * 0.18, -size * 0.18, -size * 0.18),
                    QStringLiteral("download"), Qt::white);
    return pixmap;
}

std::pair<QString, QString> splitNumberUnit(const QString& text) {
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
    return Qt::white;
}

// ---- ItemSurface ----------------------------------------------------------------------------

ItemSurface::ItemSurface(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {}

void ItemSurface::setItem(const DownloadItem& item) {
    item_ = item;
    update();
}

bool ItemSurface::selected() const {
    return controller_.selection().contains(item_.id);
}

void ItemSurface::mousePressEvent(QMouseEvent* event) {
    // Copied first: selecting notifies, and the refresh that follows may give this widget
    // another download.
    const DownloadItem item = item_;
    if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton) {
        controller_.select(item.id, event->modifiers().testFlag(Qt::ControlModifier));
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        const QPoint at = event->globalPosition().toPoint();
        if (!controller_.selection().contains(item.id)) {
            controller_.select(item.id);
        }
        showItemMenu(this, controller_, item, at);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ItemSurface::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const DownloadItem item = item_;
        primaryAction(controller_, item);
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// ---- RunLine --------------------------------------------------------------------------------

namespace {

QFont runFont(const QFont& base, const RunLine::Run& run) {
    QFont font = base;
    font.setPixelSize(run.pixelSize);
    font.setWeight(static_cast<QFont::Weight>(run.weight));
    return font;
}

}  // namespace

RunLine::RunLine(QWidget* parent) : QWidget(parent) {
    // Grows and shrinks freely (the text is cut); a fixed width set by a column still holds.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void RunLine::setRuns(std::vector<Run> runs) {
    const bool sameShape =
        runs.size() == runs_.size() &&
        std::equal(runs.begin(), runs.end(), runs_.begin(),
                   [](const Run& a, const Run& b) { return a.pixelSize == b.pixelSize; });
    runs_ = std::move(runs);
    if (!sameShape) {
        updateGeometry();
    }
    update();
}

QString RunLine::text() const {
    QString all;
    for (const Run& run : runs_) {
        all += run.text;
    }
    return all;
}

void RunLine::setAlignRight(bool right) {
    alignRight_ = right;
    update();
}

QSize RunLine::sizeHint() const {
    qreal width = 0;
    qreal height = 0;
    for (const Run& run : runs_) {
        const QFontMetricsF metrics(runFont(font(), run));
        width += metrics.horizontalAdvance(run.text);
        height = std::max(height, metrics.height());
    }
    if (runs_.empty()) {
        height = QFontMetricsF(font()).height();
    }
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

QSize RunLine::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void RunLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const ColorScheme scheme = Brand::scheme();
    const qreal available = width();
    qreal x = 0;
    if (alignRight_) {
        x = std::max<qreal>(0, available - sizeHint().width());
    }
    // One shared baseline, so that runs of different sizes sit on one line.
    qreal ascent = 0;
    for (const Run& run : runs_) {
        ascent = std::max(ascent, QFontMetricsF(runFont(font(), run)).ascent());
    }
    const qreal baseline = (height() - sizeHint().height()) / 2.0 + ascent;
    for (const Run& run : runs_) {
        const QFont font = runFont(this->font(), run);
        const QFontMetricsF metrics(font);
        QString text = run.text;
        qreal advance = metrics.horizontalAdvance(text);
        const bool cut = x + advance > available;
        if (cut) {
            text = metrics.elidedText(text, Qt::ElideRight, available - x);
            advance = metrics.horizontalAdvance(text);
        }
        painter.setFont(font);
        painter.setPen(inkColor(run.ink, scheme));
        painter.drawText(QPointF(x, baseline), text);
        x += advance;
        if (cut) {
            break;
        }
    }
}

// ---- Glyph ----------------------------------------------------------------------------------

Glyph::Glyph(const QString& name, Ink ink, int size, QWidget* parent)
    : QWidget(parent), name_(name), ink_(ink) {
    setFixedSize(size, size);
}

void Glyph::setGlyph(const QString& name, Ink ink, const QColor& color) {
    if (name != name_ || ink != ink_ || color != color_) {
        name_ = name;
        ink_ = ink;
        color_ = color;
        update();
    }
}

QColor Glyph::color() const {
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
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        paintIcon();
    }
}

void GlyphButton::paintIcon() {
    setIcon(Brand::icon(icon_, Brand::scheme().onSurfaceVariant, iconSize_));
}

}  // namespace quillmar::ui
