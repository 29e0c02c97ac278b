#pragma once
// The brand's light and dark themes: a colour scheme of fixed tones per brightness around the
// sky-blue seed, turned into a QPalette and a style sheet for the whole application, and the
// choice of brightness for a theme mode. UI thread only (it touches the application's palette).

#include <QColor>
#include <QPalette>
#include <QString>

#include "app/src/appearance/appearance.hpp"

class QApplication;

namespace quillmar::ui {

enum class Brightness { light, dark };

// The colour roles of one brightness.
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor error;
    QColor onError;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;  // muted text
    QColor surfaceContainerLowest;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor outline;
    QColor outlineVariant;
    QColor tooltipBackground;
    QColor messageBarBackground;
    QColor messageBarAction;
};

struct BrandTheme {
    ColorScheme scheme;
    QPalette palette;
    QString styleSheet;
};

namespace brand {
inline const QColor seed{0x0E, 0xA5, 0xE9};  // sky blue
inline const QColor gradientStart{0x25, 0x63, 0xEB};
inline const QColor gradientEnd{0x10, 0xB9, 0x81};
inline const QColor done{0x10, 0xB9, 0x81};  // the "done" green
}  // namespace brand

ColorScheme colorScheme(Brightness brightness);
BrandTheme brandTheme(Brightness brightness);

// "system" follows the platform: Qt 6.4 has no colour-scheme query, so the platform palette's
// window colour decides (a dark window means a dark desktop theme).
Brightness brightnessFor(ThemeMode mode, const QPalette& platformPalette);

// Applies the theme of `brightness` to the whole application.
void applyTheme(QApplication& app, Brightness brightness);

}  // namespace quillmar::ui
