#include "app/src/ui/brand.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <algorithm>

namespace quillmar::ui {
namespace {

constexpr qreal focusRingWidth = 2;
// The current item's ring runs 2 to 4 pixels inside the item's band; the selection's bar stands
// a pixel further in, so that the two stay apart where an item carries both.
constexpr qreal currentRingInset = 2;
constexpr qreal selectionBarLeft = 5;
constexpr qreal selectionBarWidth = 4;

QString css(const QColor& color) {
    return color.name(QColor::HexArgb);
}

// A control whose value a turn of the wheel changes: a slider (not a scroll bar), a spin box or
// a drop-down.
bool turnsWithWheel(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget) != nullptr) {
        return false;
    }
    return qobject_cast<const QAbstractSlider*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QComboBox*>(widget) != nullptr;
}

// The box of a check box: an outline in the muted text colour, filled with the primary colour and
// a tick when checked. Fusion derives its outline from the window colour, which leaves an empty
// box all but invisible on the dark theme.
void drawCheckIndicator(QPainter* painter, const QStyleOption* option) {
    const ColorScheme s = Brand::scheme();
    const bool enabled = option->state.testFlag(QStyle::State_Enabled);
    const bool on = option->state.testFlag(QStyle::State_On);
    const bool partial = option->state.testFlag(QStyle::State_NoChange);
    const QColor disabled = Brand::withOpacity(s.onSurface, 0.38);
    const qreal side = qMin(option->rect.width(), option->rect.height());
    const QRectF box = QRectF(option->rect.x() + (option->rect.width() - side) / 2.0,
                              option->rect.y() + (option->rect.height() - side) / 2.0, side, side)
                           .adjusted(1, 1, -1, -1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (on || partial) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? s.primary : disabled);
        painter->drawRoundedRect(box, 3, 3);
        QPen mark(enabled ? s.onPrimary : s.surface, qMax(1.6, side / 8.0), Qt::SolidLine,
                  Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(mark);
        const qreal w = box.width();
        const qreal h = box.height();
        if (partial) {
            painter->drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                              QPointF(box.right() - w * 0.25, box.center().y()));
        } else {
            const QPointF tick[] = {QPointF(box.left() + w * 0.22, box.top() + h * 0.52),
                                    QPointF(box.left() + w * 0.42, box.top() + h * 0.72),
                                    QPointF(box.left() + w * 0.78, box.top() + h * 0.30)};
            painter->drawPolyline(tick, 3);
        }
    } else {
        painter->setPen(QPen(enabled ? s.onSurfaceVariant : disabled, 1.6));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(box.adjusted(0.8, 0.8, -0.8, -0.8), 2.5, 2.5);
    }
    painter->restore();
}

// The focus mark of the stock widgets: a push button is ringed along its edge (inside it, in the
// colour of its text, when filled with the primary colour), anything else around the rect the
// style asks for, such as a check box's label.
void drawFocusFrame(QPainter* painter, const QStyleOption* option, const QWidget* widget) {
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        const bool filled = button->objectName() == QLatin1String("filledButton") ||
                            button->property("filled").toBool();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        const ColorScheme s = Brand::scheme();
        painter->setPen(QPen(filled ? s.onPrimary : s.primary, focusRingWidth));
        const qreal inset = focusRingWidth / 2.0;
        const QRectF edge = QRectF(button->rect()).adjusted(inset, inset, -inset, -inset);
        const qreal radius = qMin(10.0, edge.height() / 2.0);
        painter->drawRoundedRect(edge, radius, radius);
        painter->restore();
        return;
    }
    Brand::drawFocusRing(*painter, QRectF(option->rect).adjusted(-2, -1, 2, 1), 4);
}

// What takes the focus inside scroll areas is scrolled into view in each of them, also when the
// focus comes from outside the area (Qt scrolls only for Tab pressed inside it), so that the
// focus is never on a widget out of sight.
void scrollFocusIntoView(QWidget*, QWidget* now) {
    if (now == nullptr) {
        return;
    }
    constexpr int margin = 8;
    for (QWidget* w = now->parentWidget(); w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area->ensureWidgetVisible(now, margin, margin);
        }
    }
}

// Tooltips come up after 400 ms and dialogs put "Cancel" before the confirming button; check
// boxes and the keyboard focus are drawn in the brand's colours; a slider, spin box or drop-down
// takes the wheel only while it has the focus, so that turning the wheel over a page scrolls the
// page instead of changing what the pointer happens to pass. The rest is the Fusion look, which
// follows the palette.
class BrandStyle : public QProxyStyle {
  public:
    BrandStyle() : QProxyStyle(QStringLiteral("Fusion")) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_ToolTip_WakeUpDelay) {
            return 400;
        }
        if (hint == SH_DialogButtonLayout) {
            return QDialogButtonBox::GnomeLayout;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox) {
            drawCheckIndicator(painter, option);
            return;
        }
        if (element == PE_FrameFocusRect) {
            // Only once the keyboard has moved the focus in this window, as Fusion does.
            if (option->state.testFlag(State_KeyboardFocusChange)) {
                drawFocusFrame(painter, option, widget);
            }
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override {
        // The style sheet draws the drop-down's field and leaves its arrow to this style, alone;
        // Fusion would draw a bevelled button there. A chevron on the field's own ground
        // instead, like the filled fields around it.
        if (control == CC_ComboBox && option->subControls == SC_ComboBoxArrow) {
            const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
            const qreal side = std::min<qreal>(18, std::min(arrow.width(), arrow.height()));
            const QRectF box(arrow.center().x() - side / 2 + 0.5,
                             arrow.center().y() - side / 2 + 0.5, side, side);
            const ColorScheme s = Brand::scheme();
            Brand::drawIcon(*painter, box, QStringLiteral("expand_more"),
                            option->state.testFlag(State_Enabled)
                                ? s.onSurfaceVariant
                                : Brand::withOpacity(s.onSurface, 0.38));
            return;
        }
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }

    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        if (qobject_cast<QScrollArea*>(widget) != nullptr) {
            // No stop of its own, where the focus would show nowhere: the widgets in it are
            // stops, and it scrolls to the one that takes the focus.
            widget->setFocusPolicy(Qt::NoFocus);
        }
        if (turnsWithWheel(widget)) {
            // The wheel no longer gives the focus; a click or Tab does.
            if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
                widget->setFocusPolicy(Qt::StrongFocus);
            }
            widget->installEventFilter(this);
        }
    }

    void unpolish(QWidget* widget) override {
        if (turnsWithWheel(widget)) {
            widget->removeEventFilter(this);
        }
        QProxyStyle::unpolish(widget);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
            // Ignored and filtered: the application hands the turn to the parents, up to the
            // scroll area around the control.
            event->ignore();
            return true;
        }
        return QProxyStyle::eventFilter(watched, event);
    }
};

// The keyboard focus of the tool buttons, which take it from Tab alone: a ring in the primary
// colour, the padding reduced by what the ring adds so that the icon does not move. (Push
// buttons and check boxes get theirs from BrandStyle, after keyboard use only.)
QString focusRules(const ColorScheme& s) {
    return QStringLiteral(
               "QToolButton[toolbarButton=\"true\"]:focus { border: 2px solid %1; padding: 4px; }")
        .arg(css(s.primary));
}

// The screens' rules on top of the theme's own style sheet.
QString screenRules(const ColorScheme& s) {
    const QColor tooltipText = Qt::white;
    return QStringLiteral(
               "QToolButton[toolbarButton=\"true\"] { border: none; border-radius: 8px;"
               " padding: 6px; background: transparent; }"
               "QToolButton[toolbarButton=\"true\"]:hover { background: %1; }"
               "QToolButton[toolbarButton=\"true\"]:checked { background: %2; }"
               "QToolButton[toolbarButton=\"true\"]::menu-indicator { image: none; width: 0; }"
               "QPushButton { background: %1; color: %3; border: 1px solid %4; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:flat { background: transparent; border: none; color: %5; }"
               "QPushButton:flat:hover { background: %6; }"
               "QPushButton:disabled { background: transparent; color: %12; border-color: %13; }"
               "QPushButton#filledButton { background: %5; color: %7; border: none; }"
               "QPushButton#filledButton:disabled { background: %2; color: %8; }"
               "QPushButton#compactTextButton { background: transparent; border: none;"
               " color: %5; padding: 0px 6px; font-weight: 600; }"
               "QPushButton#compactTextButton:disabled { color: %12; }"
               "QMenu { background: %2; color: %3; border: 1px solid %4; }"
               "QMenu::item { min-height: 48px; padding: 0px 24px 0px 12px;"
               " border-radius: 8px; }"
               "QMenu::item:selected { background: %9; }"
               "QMenu::item:disabled { color: %8; }"
               "QMessageBox { background: %10; }"
               "QToolTip { color: %11; }")
        .arg(css(s.surfaceContainerHigh), css(s.surfaceContainerHighest), css(s.onSurface),
             css(s.outlineVariant), css(s.primary), css(Brand::withOpacity(s.primary, 0.10)),
             css(s.onPrimary), css(s.onSurfaceVariant), css(Brand::withOpacity(s.primary, 0.14)))
        .arg(css(s.surfaceContainer), css(tooltipText), css(Brand::withOpacity(s.onSurface, 0.38)),
             css(Brand::withOpacity(s.onSurface, 0.12)));
}

// Held by a widget that follows the theme; Brand::apply runs it after each change.
class ThemeFollower : public QObject {
  public:
    ThemeFollower(QWidget* widget, std::function<void()> restyle)
        : QObject(widget), restyle_(std::move(restyle)) {}
    void restyle() const { restyle_(); }

  private:
    std::function<void()> restyle_;
};

// The icon font: the copy beside the program when the build bundled one, else the system's.
QString iconFamily() {
    static const QString family = [] {
        const QStringList candidates = {
            QCoreApplication::applicationDirPath() +
                QStringLiteral("/data/assets/MaterialIcons-Regular.ttf"),
            QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/"
                           "MaterialIcons-Regular.ttf"),
        };
        for (const QString& path : candidates) {
            if (!QFile::exists(path)) {
                continue;
            }
            const int id = QFontDatabase::addApplicationFont(path);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) {
                return families.front();
            }
        }
        return QStringLiteral("Material Icons");
    }();
    return family;
}

}  // namespace

BrandTheme Brand::theme(Brightness brightness) {
    BrandTheme theme = brandTheme(brightness);
    theme.styleSheet += screenRules(theme.scheme) + focusRules(theme.scheme);
    return theme;
}

void Brand::apply(Brightness brightness) {
    static bool styled = false;
    if (!styled) {
        QApplication::setStyle(new BrandStyle);
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QObject::connect(app, &QApplication::focusChanged, app, &scrollFocusIntoView);
        }
        styled = true;
    }
    const BrandTheme theme = Brand::theme(brightness);
    QApplication::setPalette(theme.palette);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(theme.styleSheet);
    }
    // Open dialogs included: what a widget took from the old theme is taken again.
    for (QWidget* widget : QApplication::allWidgets()) {
        for (const QObject* child : widget->children()) {
            if (const auto* follower = dynamic_cast<const ThemeFollower*>(child)) {
                follower->restyle();
            }
        }
    }
}

void Brand::followTheme(QWidget* widget, std::function<void()> restyle) {
    restyle();
    new ThemeFollower(widget, std::move(restyle));
}

void Brand::applyMode(ThemeMode mode) {
    apply(mode == ThemeMode::system ? platformBrightness()
                                    : brightnessFor(mode, QApplication::palette()));
}

Brightness Brand::platformBrightness() {
    // An empty application palette falls back to the desktop's own; ours is put back at once.
    const QPalette current = QApplication::palette();
    QApplication::setPalette(QPalette());
    const QPalette platform = QApplication::palette();
    QApplication::setPalette(current);
    return brightnessFor(ThemeMode::system, platform);
}

ColorScheme Brand::scheme() {
    return colorScheme(isDark() ? Brightness::dark : Brightness::light);
}

bool Brand::isDark() {
    return QApplication::palette().color(QPalette::Window) == colorScheme(Brightness::dark).surface;
}

QColor Brand::categoryColor(Category category) {
    switch (category) {
        case Category::video:
            return QColor::fromRgb(0xE5484D);
        case Category::music:
            return QColor::fromRgb(0xD946EF);
        case Category::documents:
            return QColor::fromRgb(0x16A34A);
        case Category::compressed:
            return QColor::fromRgb(0xEA7C1E);
        case Category::programs:
            return QColor::fromRgb(0x7C5CDB);
        case Category::other:
            break;
    }
    return QColor::fromRgb(0x64748B);
}

QString Brand::categoryIcon(Category category) {
    switch (category) {
        case Category::video:
            return QString::fromLatin1(icons::film);
        case Category::music:
            return QString::fromLatin1(icons::musicNote);
        case Category::documents:
            return QString::fromLatin1(icons::textDocument);
        case Category::compressed:
            return QString::fromLatin1(icons::zippedFolder);
        case Category::programs:
            return QString::fromLatin1(icons::apps);
        case Category::other:
            break;
    }
    return QString::fromLatin1(icons::plainFile);
}

QLinearGradient Brand::gradient(const QRectF& rect) {
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0.0, brand::gradientStart);
    gradient.setColorAt(0.5, brand::seed);
    gradient.setColorAt(1.0, brand::gradientEnd);
    return gradient;
}

QColor Brand::withOpacity(QColor color, qreal opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QFont Brand::iconFont(qreal pixelSize) {
    QFont font(iconFamily());
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void Brand::drawIcon(QPainter& painter, const QRectF& rect, const QString& name,
                     const QColor& color) {
    painter.save();
    painter.setFont(iconFont(qMin(rect.width(), rect.height())));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, name);
    painter.restore();
}

void Brand::drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius,
                          const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color.isValid() ? color : scheme().primary, focusRingWidth));
    const qreal inset = focusRingWidth / 2.0;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
    painter.restore();
}

void Brand::drawSelectedRow(QPainter& painter, const QRectF& rect, qreal radius) {
    const ColorScheme s = scheme();
    // A thin tint is lost on the dark surface; the bar, not the tint, is what stands out.
    const qreal tint = s.surface.lightnessF() < 0.5 ? 0.20 : 0.14;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(s.primary, tint));
    painter.drawRoundedRect(rect, radius, radius);
    const qreal clear = std::max<qreal>(8, radius);
    const QRectF bar(rect.left() + selectionBarLeft, rect.top() + clear, selectionBarWidth,
                     std::max<qreal>(selectionBarWidth, rect.height() - 2 * clear));
    painter.setBrush(s.primary);
    painter.drawRoundedRect(bar, selectionBarWidth / 2, selectionBarWidth / 2);
    painter.restore();
}

void Brand::drawCurrentRow(QPainter& painter, const QRectF& rect, qreal radius) {
    drawFocusRing(
        painter,
        rect.adjusted(currentRingInset, currentRingInset, -currentRingInset, -currentRingInset),
        std::max<qreal>(0, radius - currentRingInset));
}

QIcon Brand::icon(const QString& name, const QColor& color, int size) {
    QIcon icon;
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    const auto draw = [&](const QColor& ink) {
        QPixmap pixmap(QSize(size, size) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::TextAntialiasing);
        drawIcon(painter, QRectF(0, 0, size, size), name, ink);
        return pixmap;
    };
    icon.addPixmap(draw(color), QIcon::Normal);
    icon.addPixmap(draw(withOpacity(color, 0.38)), QIcon::Disabled);
    return icon;
}

}  // namespace quillmar::ui
