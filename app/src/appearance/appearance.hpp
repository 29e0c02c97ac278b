#pragma once
// The person's choice of home-page layout and colour theme, kept in `ui.json` in the data folder
// ({"layout":"classic","theme":"system"}). A missing or broken file gives the defaults and is
// rewritten whole at the first change; no read or write error reaches anyone.
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace quillmar::ui {

enum class AppLayout { classic, dashboard, minimal };
enum class ThemeMode { system, light, dark };

QString layoutName(AppLayout layout);   // "classic", "dashboard", "minimal"
QString layoutLabel(AppLayout layout);  // "Classic", "Dashboard", "Minimal"
QString themeModeName(ThemeMode mode);  // "system", "light", "dark"
std::optional<AppLayout> layoutFromName(const QString& name);
std::optional<ThemeMode> themeModeFromName(const QString& name);

class Appearance : public QObject {
    Q_OBJECT

  public:
    // Reads `ui.json` from the data folder; never fails.
    static std::unique_ptr<Appearance> load(const QString& dataFolder);

    QString uiFile() const { return uiFile_; }
    AppLayout layout() const { return layout_; }
    ThemeMode themeMode() const { return themeMode_; }

    // Nothing when the value is current; otherwise notify, then rewrite `ui.json`.
    void setLayout(AppLayout layout);
    void setThemeMode(ThemeMode mode);

  signals:
    void changed();

  private:
    Appearance(QString uiFile, AppLayout layout, ThemeMode mode);
    void changedValue();

    QString uiFile_;
    AppLayout layout_;
    ThemeMode themeMode_;
};

// Places the one Appearance above a tree of widgets, so that any widget below finds it.
class AppearanceScope {
  public:
    static void install(QObject* root, Appearance* appearance);
    // The Appearance of the nearest scope above `object` (itself included), or null.
    static Appearance* of(const QObject* object);
};

}  // namespace quillmar::ui
