#pragma once
// The brand as the screens draw it: the theme of one brightness (the colour scheme of
// appearance/brand_theme with the screens' own style rules on top), the category colours and
// icons, the brand gradient, and icons drawn from the Material icon font by name
// ("folder_open", "more_vert"...). UI thread only.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLinearGradient>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <functional>

#include "app/src/api/records.hpp"
#include "app/src/appearance/appearance.hpp"
#include "app/src/appearance/brand_theme.hpp"

class QPainter;
class QWidget;

namespace quillmar::ui {

class Brand {
  public:
    // The whole theme of one brightness: palette, colour roles and style sheet.
    static BrandTheme theme(Brightness brightness);
    // Applies `theme(brightness)` to the application (palette, style sheet, tooltip delay).
    static void apply(Brightness brightness);
    // Applies the theme that `mode` calls for; "system" looks at the desktop's own palette.
    static void applyMode(ThemeMode mode);
    // The brightness of the desktop's own palette, whatever theme the application carries.
    static Brightness platformBrightness();

    // The colour roles of the theme in effect (light until a dark theme is applied).
    static ColorScheme scheme();
    static bool isDark();

    // Category colours and icon names (video: film, music: note, documents: text document,
    // compressed: zipped folder, programs: grid of apps, other: plain file).
    static QColor categoryColor(Category category);
    static QString categoryIcon(Category category);

    // The brand gradient 0xFF2563EB -> 0xFF0EA5E9 -> 0xFF10B981 from the top-left to the
    // bottom-right corner of `rect`.
    static QLinearGradient gradient(const QRectF& rect);
    // `color` with its opacity set to `opacity` (0..1).
    static QColor withOpacity(QColor color, qreal opacity);

    // The icon font at a pixel size; icons are written by their Material names (ligatures).
    static QFont iconFont(qreal pixelSize);
    // Draws the icon `name` centred in `rect`, as large as the rect's shorter side.
    static void drawIcon(QPainter& painter, const QRectF& rect, const QString& name,
                         const QColor& color);
    // The icon `name` in `color`, `size` logical pixels square (with a disabled look).
    static QIcon icon(const QString& name, const QColor& color, int size = 18);

    // The keyboard focus mark of the custom-drawn buttons, rows and tiles: a ring in the primary
    // colour (or `color` when valid) just inside `rect`, the mark the stock buttons show too.
    static void drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius,
                              const QColor& color = {});

    // The two marks of an item in the download lists (the classic table's rows, the dashboard's
    // cards, the minimal rows), told apart by their kind in both themes: the selection is a tint
    // of the primary colour with a solid bar down its left side and no outline; the keyboard's
    // current item is a ring in the primary colour along its edge with no fill. A selected
    // current item has both. `rect` is the item's whole band, `radius` its corner radius.
    static void drawSelectedRow(QPainter& painter, const QRectF& rect, qreal radius);
    static void drawCurrentRow(QPainter& painter, const QRectF& rect, qreal radius);

    // Runs `restyle` now, and again after every theme change for as long as `widget` lives: for
    // the colours a widget takes from the theme when it is made (its own style sheet, drawn
    // icons), which the application's palette and style sheet do not reach.
    static void followTheme(QWidget* widget, std::function<void()> restyle);
};

// Names of the icons the screens share (Material icon names).
namespace icons {
inline constexpr const char* film = "movie";
inline constexpr const char* musicNote = "music_note";
inline constexpr const char* textDocument = "description";
inline constexpr const char* zippedFolder = "folder_zip";
inline constexpr const char* apps = "apps";
inline constexpr const char* plainFile = "insert_drive_file";
inline constexpr const char* openFolder = "folder_open";
inline constexpr const char* refresh = "refresh";
inline constexpr const char* pause = "pause";
inline constexpr const char* play = "play_arrow";
inline constexpr const char* moreHorizontal = "more_horiz";
inline constexpr const char* moreVertical = "more_vert";
inline constexpr const char* calendar = "calendar_today";
inline constexpr const char* calendarCheck = "event_available";
inline constexpr const char* speedGauge = "speed";
inline constexpr const char* power = "power_settings_new";
inline constexpr const char* announcement = "campaign";
inline constexpr const char* add = "add";
inline constexpr const char* addLink = "add_link";
inline constexpr const char* del = "delete_outline";
inline constexpr const char* search = "search";
inline constexpr const char* settings = "settings";
inline constexpr const char* inbox = "inbox";
inline constexpr const char* downloading = "downloading";
inline constexpr const char* event = "event";
inline constexpr const char* taskDone = "task_alt";
inline constexpr const char* checkCircle = "check_circle_outline";
inline constexpr const char* sync = "sync";
}  // namespace icons

}  // namespace quillmar::ui
