/*
 * Builds the application's look from one of two fixed colour tables: colorScheme picks the tones
 * for a brightness, brandTheme maps them onto QPalette roles and fills a style sheet template with
 * them, and applyTheme installs both on the application. brightnessFor turns a theme mode into a
 * brightness and reads the platform palette only for the system mode. Each call builds a fresh
 * theme; nothing is cached.
 */
#include "app/src/appearance/brand_theme.hpp"

#include <QApplication>

namespace quillmar::ui {
namespace {

// QColor::fromRgb ignores the alpha byte of a QRgb, so a value such as 0x2563EB gives an opaque
// colour.
QColor rgb(QRgb value) {
    return QColor::fromRgb(value);
}

// Writes "#rrggbb" for the style sheet; any alpha is dropped.
QString css(const QColor& color) {
    return color.name(QColor::HexRgb);
}

}  // namespace

// Light and dark use separate fixed tables; in the dark one the message bar reuses the highest
// surface container and the primary colour rather than tones of its own.
ColorScheme colorScheme(Brightness brightness) {
    ColorScheme s;
    s.brightness = brightness;
    if (brightness == Brightness::light) {
        s.primary = rgb(0x2563EB);
        s.onPrimary = rgb(0xFFFFFF);
        s.secondary = rgb(0x0D9488);
        s.error = rgb(0xBA1A1A);
        s.onError = rgb(0xFFFFFF);
        s.surface = rgb(0xF8FAFD);
        s.onSurface = rgb(0x191C1E);
        s.onSurfaceVariant = rgb(0x41484D);
        s.surfaceContainerLowest = rgb(0xFFFFFF);
        s.surfaceContainerLow = rgb(0xEFF4FA);
        s.surfaceContainer = rgb(0xEAF0F7);
        s.surfaceContainerHigh = rgb(0xE3EAF3);
        s.surfaceContainerHighest = rgb(0xD9E2EE);
        s.outline = rgb(0x71787E);
        s.outlineVariant = rgb(0xDCE4EE);
        s.tooltipBackground = rgb(0x1F2937);
        s.messageBarBackground = rgb(0x1F2937);
        s.messageBarAction = rgb(0x7DD3FC);
    } else {
        s.primary = rgb(0x38BDF8);
        s.onPrimary = rgb(0x04111C);
        s.secondary = rgb(0x2DD4BF);
        s.error = rgb(0xFFB4AB);
        s.onError = rgb(0x690005);
        s.surface = rgb(0x0F151C);
        s.onSurface = rgb(0xE1E2E5);
        s.onSurfaceVariant = rgb(0xC0C7CD);
        s.surfaceContainerLowest = rgb(0x0A0F14);
        s.surfaceContainerLow = rgb(0x0B1117);
        s.surfaceContainer = rgb(0x141C25);
        s.surfaceContainerHigh = rgb(0x1A2430);
        s.surfaceContainerHighest = rgb(0x223040);
        s.outline = rgb(0x8B9198);
        s.outlineVariant = rgb(0x1F2A36);
        s.tooltipBackground = rgb(0x26323F);
        s.messageBarBackground = s.surfaceContainerHighest;
        s.messageBarAction = s.primary;
    }
    return s;
}

BrandTheme brandTheme(Brightness brightness) {
    BrandTheme theme;
    theme.scheme = colorScheme(brightness);
    const ColorScheme& s = theme.scheme;

    // Fields (Base) sit on the lowest container and buttons on the high one; Light, Midlight, Mid
    // and Dark are drawn from the same containers and outlines.
    QPalette p;
    p.setColor(QPalette::Window, s.surface);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, s.surfaceContainerLowest);
    p.setColor(QPalette::AlternateBase, s.surfaceContainerLow);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    p.setColor(QPalette::Button, s.surfaceContainerHigh);
    p.setColor(QPalette::ButtonText, s.onSurface);
    p.setColor(QPalette::BrightText, s.error);
    p.setColor(QPalette::Highlight, s.primary);
    p.setColor(QPalette::HighlightedText, s.onPrimary);
    p.setColor(QPalette::Link, s.primary);
    p.setColor(QPalette::LinkVisited, s.secondary);
    p.setColor(QPalette::ToolTipBase, s.tooltipBackground);
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::Light, s.surfaceContainerLowest);
    p.setColor(QPalette::Midlight, s.surfaceContainerHigh);
    p.setColor(QPalette::Mid, s.outlineVariant);
    p.setColor(QPalette::Dark, s.outline);
    p.setColor(QPalette::Shadow, Qt::black);
    // Only the Disabled group of these three text roles changes: onSurface at 38 % opacity, an
    // alpha of about 97 of 255; the Active and Inactive groups keep the full colour.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        QColor muted = s.onSurface;
        muted.setAlphaF(0.38f);
        p.setColor(QPalette::Disabled, role, muted);
    }
    theme.palette = p;

    // The menus' dividers: the outline colour at 60 % over the menu; the border colour of the
    // fields (outlineVariant) all but matches the menu in the light theme.
    const QColor menu = s.surfaceContainerHighest;
    // Blends each channel in the 0..1 range: in the light theme red is 0.6 × 113 + 0.4 × 217 ≈ 155
    // of 255, between the outline's 0x71 and surfaceContainerHighest's 0xD9.
    const auto over = [](float ink, float ground) {
        return 0.6f * ink + 0.4f * ground;
    };
    const QColor separator = QColor::fromRgbF(over(s.outline.redF(), menu.redF()),
                                              over(s.outline.greenF(), menu.greenF()),
                                              over(s.outline.blueF(), menu.blueF()));
    // QString::arg fills %1 to %9 from the arguments in order: %1 surfaceContainerHigh, %2
    // primary, %3 outlineVariant, %4 surfaceContainer, %5 tooltipBackground, %6 outline, %7
    // surfaceContainerHighest, %8 separator, %9 error; a new placeholder needs an argument in the
    // matching position. frameShape 4 and 5 are QFrame's HLine and VLine, so divider lines take
    // the outlineVariant colour.
    theme.styleSheet =
        QStringLiteral(
            // The focus ring's room is kept without focus too: a size hint taken without it
            // left too little height for the text's descenders once the ring was drawn.
            "QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QComboBox {"
            " background: %1; border: 1.5px solid transparent; border-radius: 10px;"
            " padding: 4px 8px; }"
            "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus,"
            " QComboBox:focus { border: 1.5px solid %2; }"
            // After the focus rule: a marked field keeps its error frame while focused.
            "QLineEdit[invalid=\"true\"] { border: 1.5px solid %9; }"
            "QPushButton { border-radius: 10px; padding: 5px 12px; }"
            "QMenu { background: %1; border-radius: 12px; padding: 4px; }"
            "QMenu::separator { height: 1px; background: %8; margin: 4px 8px; }"
            "QDialog { background: %4; }"
            "QToolTip { color: white; background: %5; border: none; border-radius: 6px;"
            " font-size: 12pt; padding: 4px 6px; }"
            "QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %3; }"
            "QScrollBar:vertical { width: 6px; background: transparent; }"
            "QScrollBar:horizontal { height: 6px; background: transparent; }"
            "QScrollBar::handle { background: %6; border-radius: 3px; }"
            "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
            "QProgressBar { background: %7; border: none; border-radius: 3px; }"
            "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(css(s.surfaceContainerHigh), css(s.primary), css(s.outlineVariant),
                 css(s.surfaceContainer), css(s.tooltipBackground), css(s.outline),
                 css(s.surfaceContainerHighest), css(separator), css(s.error));
    return theme;
}

// The explicit modes ignore the platform palette; only system reads it.
Brightness brightnessFor(ThemeMode mode, const QPalette& platformPalette) {
    switch (mode) {
        case ThemeMode::light:
            return Brightness::light;
        case ThemeMode::dark:
            return Brightness::dark;
        case ThemeMode::system:
            break;
    }
    // Lightness runs 0..255 and is the mean of the largest and smallest channel: a #202020 window
    // gives 32, so dark; exactly 128 counts as light.
    return platformPalette.color(QPalette::Window).lightness() < 128 ? Brightness::dark
                                                                     : Brightness::light;
}

void applyTheme(QApplication& app, Brightness brightness) {
    const BrandTheme theme = brandTheme(brightness);
    // The palette goes through the static setter and the style sheet through the instance; each
    // call replaces the previous theme's palette and style sheet whole.
    QApplication::setPalette(theme.palette);
    app.setStyleSheet(theme.styleSheet);
}

}  // namespace quillmar::ui
