// Appearance: ui.json reading and writing, and the brand themes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <vector>

#include "app/src/appearance/appearance.hpp"
#include "app/src/appearance/brand_theme.hpp"

namespace quillmar::ui {
namespace {

// Returns the file's bytes, or "<missing>" when the file can't be opened, so an absent file is
// compared with an expected value in one check.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // An ASSERT in a void helper returns only from the helper; the calling test carries on after a
    // failed open.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// For each case, a file is written (or not), then loaded, and both members are checked. A member
// that is absent, of the wrong type, in the wrong case or unknown falls back on its own to classic
// or system without touching the other member, while invalid JSON or a top-level array drops both.
TEST(UiAppearance, LoadTable) {
    struct Case {
        const char* what;
        std::optional<QByteArray> content;  // none: no file
        AppLayout layout;
        ThemeMode theme;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, AppLayout::classic, ThemeMode::system},
        {"only layout", R"({"layout":"dashboard"})", AppLayout::dashboard, ThemeMode::system},
        {"both", R"({"theme":"dark","layout":"minimal"})", AppLayout::minimal, ThemeMode::dark},
        {"wrong case keeps the other member", R"({"layout":"Minimal","theme":"light"})",
         AppLayout::classic, ThemeMode::light},
        {"unknown name", R"({"layout":"grid","theme":"dark"})", AppLayout::classic,
         ThemeMode::dark},
        {"not a text", R"({"layout":1,"theme":null})", AppLayout::classic, ThemeMode::system},
        {"invalid json", R"({"layout":"minimal")", AppLayout::classic, ThemeMode::system},
        {"array", R"(["minimal","dark"])", AppLayout::classic, ThemeMode::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh temporary folder per case, so no case sees a file left behind by another.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ui.json"));
        if (c.content) {
            writeAll(path, *c.content);
        }
        auto appearance = Appearance::load(dir.path());
        EXPECT_EQ(appearance->layout(), c.layout);
        EXPECT_EQ(appearance->themeMode(), c.theme);
        EXPECT_EQ(appearance->uiFile(), path);
        // Loading never repairs or creates the file.
        EXPECT_EQ(readAll(path), c.content.value_or("<missing>"));
    }
}

// Setting the current value neither signals nor writes anything; each real change signals once and
// rewrites the whole file with both members, layout first.
TEST(UiAppearance, ChangesNotifyAndRewriteTheFileWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ui.json"));
    auto appearance = Appearance::load(dir.path());
    QSignalSpy changed(appearance.get(), &Appearance::changed);

    appearance->setLayout(AppLayout::classic);  // already current
    EXPECT_EQ(changed.count(), 0);
    // Still absent, which shows that a no-op change writes nothing.
    EXPECT_EQ(readAll(path), "<missing>");

    appearance->setThemeMode(ThemeMode::dark);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(readAll(path), R"({"layout":"classic","theme":"dark"})");

    appearance->setLayout(AppLayout::dashboard);
    appearance->setLayout(AppLayout::minimal);
    appearance->setThemeMode(ThemeMode::light);
    // Three real changes after the first give 1 + 3 = 4 signals, and only the last state is in the
    // file.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(readAll(path), R"({"layout":"minimal","theme":"light"})");

    auto reloaded = Appearance::load(dir.path());
    EXPECT_EQ(reloaded->layout(), AppLayout::minimal);
    EXPECT_EQ(reloaded->themeMode(), ThemeMode::light);
}

// Even when the folder can't be written, the setter keeps the new layout in memory.
TEST(UiAppearance, UnwritableFolderKeepsTheChoice) {
    auto appearance = Appearance::load(QStringLiteral("/proc/no-such-folder"));
    appearance->setLayout(AppLayout::minimal);
    EXPECT_EQ(appearance->layout(), AppLayout::minimal);
}

// Nothing is found before install; after installing on the root, lookups from the root and from a
// widget two levels down return the same Appearance.
TEST(UiAppearance, ScopeIsFoundFromAnyWidgetBelow) {
    QTemporaryDir dir;
    auto appearance = Appearance::load(dir.path());
    QWidget root;
    QWidget child(&root);
    QWidget grandchild(&child);
    EXPECT_EQ(AppearanceScope::of(&grandchild), nullptr);
    AppearanceScope::install(&root, appearance.get());
    EXPECT_EQ(AppearanceScope::of(&grandchild), appearance.get());
    EXPECT_EQ(AppearanceScope::of(&root), appearance.get());
}

TEST(UiBrandTheme, BrightnessAndColours) {
    QPalette darkDesktop;
    darkDesktop.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QPalette lightDesktop;
    lightDesktop.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
    // system follows the desktop palette's window colour, while light and dark override it either
    // way.
    EXPECT_EQ(brightnessFor(ThemeMode::system, darkDesktop), Brightness::dark);
    EXPECT_EQ(brightnessFor(ThemeMode::system, lightDesktop), Brightness::light);
    EXPECT_EQ(brightnessFor(ThemeMode::light, darkDesktop), Brightness::light);
    EXPECT_EQ(brightnessFor(ThemeMode::dark, lightDesktop), Brightness::dark);

    const BrandTheme light = brandTheme(Brightness::light);
    const BrandTheme dark = brandTheme(Brightness::dark);
    EXPECT_EQ(light.palette.color(QPalette::Window), QColor(0xF8, 0xFA, 0xFD));
    EXPECT_EQ(light.palette.color(QPalette::Highlight), QColor(0x25, 0x63, 0xEB));
    EXPECT_EQ(dark.palette.color(QPalette::Window), QColor(0x0F, 0x15, 0x1C));
    EXPECT_EQ(dark.palette.color(QPalette::Highlight), QColor(0x38, 0xBD, 0xF8));
    EXPECT_EQ(dark.palette.color(QPalette::HighlightedText), QColor(0x04, 0x11, 0x1C));
    EXPECT_TRUE(light.styleSheet.contains(QStringLiteral("#e3eaf3")));  // fields
    EXPECT_TRUE(dark.styleSheet.contains(QStringLiteral("#1a2430")));

    // Applied to the application, the palette is what widgets get.
    applyTheme(*qApp, Brightness::dark);
    QWidget widget;
    EXPECT_EQ(widget.palette().color(QPalette::Window), QColor(0x0F, 0x15, 0x1C));
    // Puts the light theme back on the shared application so tests that follow don't inherit the
    // dark palette.
    applyTheme(*qApp, Brightness::light);
}

}  // namespace
}  // namespace quillmar::ui
