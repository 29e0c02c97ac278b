// The settings dialog against the real engine: the working copy written in one "Save" with the
// text fields trimmed, a refused save kept open with its error in view, the wheel scrolling the
// page past its sliders, the appearance applied at once (the layout switched behind the open
// dialog), the ffmpeg status following the field, the browser section with and without the
// extension's folder, and the update check's outcome in the main window's message bar.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/src/appearance/appearance.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/home_page.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::turnWheel;
using testing::engineHome;
using testing::screenshotPath;
using testing::waitUntil;

QPushButton* button(const QWidget& dialog, const QString& name) {
    return dialog.findChild<QPushButton*>(name);
}

QString labelText(const QWidget& dialog, const char* name) {
    return dialog.findChild<QLabel*>(QString::fromLatin1(name))->text();
}

// The pixels of `widget` drawn in about the error colour of the theme in use.
int errorInk(QWidget* widget) {
    const QColor error = Brand::scheme().error;
    const QImage shot = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - error.red()) +
                                 std::abs(pixel.green() - error.green()) +
                                 std::abs(pixel.blue() - error.blue());
            count += distance < 40 ? 1 : 0;
        }
    }
    return count;
}

// Whether `widget` lies wholly inside `dialog` and outside its scrolling page.
bool shownInDialog(QWidget* widget, QWidget* dialog) {
    const QRect place(widget->mapTo(dialog, QPoint()), widget->size());
    const auto* scroll = dialog->findChild<QScrollArea*>();
    return widget->isVisibleTo(dialog) && widget->height() > 0 && dialog->rect().contains(place) &&
           !scroll->isAncestorOf(widget);
}

// Whether `widget` lies wholly in the part of its scroll area that is in view.
bool inView(QWidget* widget, const QScrollArea* scroll) {
    const QRect place(widget->mapTo(scroll->viewport(), QPoint()), widget->size());
    return widget->height() > 0 && scroll->viewport()->rect().contains(place);
}

TEST(SettingsTexts, FfmpegStatusAndBrowserStatus) {
    EXPECT_EQ(ffmpegStatus(QString(), QStringLiteral("/usr/bin/ffmpeg")),
              QStringLiteral("Without re-encoding, using /usr/bin/ffmpeg"));
    EXPECT_EQ(ffmpegStatus(QStringLiteral(" /nope "), std::nullopt),
              QStringLiteral("That ffmpeg does not exist"));
    EXPECT_EQ(ffmpegStatus(QStringLiteral("  "), std::nullopt),
              QStringLiteral("ffmpeg not found: install it or choose ffmpeg below; videos stay "
                             ".ts until then"));

    bool ready = true;
    EXPECT_EQ(browserStatusText(std::nullopt, &ready), QStringLiteral("Not set up: unknown"));
    EXPECT_FALSE(ready);
    BrowserIntegration none;
    EXPECT_EQ(browserStatusText(none, &ready), QStringLiteral("Not set up: unknown"));
    BrowserIntegration failed{{"Chrome"}, "", "", "no browser folder"};
    EXPECT_EQ(browserStatusText(failed, &ready), QStringLiteral("Not set up: no browser folder"));
    EXPECT_FALSE(ready);
    BrowserIntegration two{{"Chrome", "Chromium"}, "", "", std::nullopt};
    EXPECT_EQ(browserStatusText(two, &ready), QStringLiteral("Ready for Chrome, Chromium"));
    EXPECT_TRUE(ready);

    EXPECT_TRUE(browserLaunchFor(QStringLiteral("Chrome")).has_value());
    EXPECT_TRUE(browserLaunchFor(QStringLiteral("Edge")).has_value());
    EXPECT_TRUE(browserLaunchFor(QStringLiteral("Brave")).has_value());
    EXPECT_FALSE(browserLaunchFor(QStringLiteral("Chromium")).has_value());
}

class SettingsDialogEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        engineHome();
        ASSERT_TRUE(controller.start().has_value());
        // Known starting values, among them the three the dialog does not show.
        Settings base = controller.settings();
        base.download_dir = engineHome().downloads.toStdString();
        base.limit_speed = true;
        base.speed_limit = 2097152;
        base.schedule.enabled = true;
        base.schedule.start_minute = 777;
        base.proxy.clear();
        base.ffmpeg_path.clear();
        base.convert_ts_to_mp4 = true;
        base.max_connections = 8;
        base.max_parallel = 3;
        ASSERT_FALSE(controller.updateSettings(base).has_value());
        appearance = Appearance::load(uiFolder.path());
        window.resize(1000, 800);
        window.show();
    }
    void TearDown() override { controller.dispose(); }

    SettingsDialogHooks recordingHooks() {
        SettingsDialogHooks hooks;
        hooks.startDetached = [this](const QString& program, const QStringList& arguments) {
            started.push_back(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
        };
        hooks.openFolder = [this](const QString& folder) {
            opened.push_back(folder);
        };
        return hooks;
    }

    Settings stored() { return api::getSettings().value_or(Settings{}); }

    QWidget window;
    QTemporaryDir uiFolder;
    std::unique_ptr<Appearance> appearance;
    std::vector<QString> messages;  // the controller's message bar
    std::vector<QString> started;
    std::vector<QString> opened;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
};

TEST_F(SettingsDialogEngine, SaveWritesTheWorkingCopyWithTrimmedFields) {
    SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Settings"));
    const Settings before = stored();

    auto* dir = dialog.findChild<QLineEdit*>(QStringLiteral("dirField"));
    auto* proxy = dialog.findChild<QLineEdit*>(QStringLiteral("proxyField"));
    auto* ffmpeg = dialog.findChild<QLineEdit*>(QStringLiteral("ffmpegField"));
    EXPECT_EQ(dir->text(), engineHome().downloads);
    const QString folder = engineHome().downloads + QStringLiteral("/elsewhere");
    dir->setText(QStringLiteral("  ") + folder + QStringLiteral(" "));
    proxy->setText(QStringLiteral(" http://127.0.0.1:3128 "));

    // The status follows the field as it is typed, once the engine has looked.
    ffmpeg->setText(QStringLiteral(" /nope/ffmpeg "));
    EXPECT_TRUE(waitUntil([&] {
        return !dialog.lookingForFfmpeg() &&
               labelText(dialog, "ffmpegStatus") == QStringLiteral("That ffmpeg does not exist");
    }));
    ffmpeg->clear();
    const auto found = api::findFfmpeg(QString());
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(waitUntil([&] {
        return !dialog.lookingForFfmpeg() &&
               labelText(dialog, "ffmpegStatus") == ffmpegStatus(QString(), *found);
    }));
    ffmpeg->setText(QStringLiteral(" /nope/ffmpeg "));

    // Turning the remux off hides the field but keeps its text.
    EXPECT_TRUE(ffmpeg->isVisibleTo(&dialog));
    dialog.findChild<QCheckBox*>(QStringLiteral("convertTsToMp4"))->click();
    EXPECT_FALSE(ffmpeg->isVisibleTo(&dialog));
    dialog.findChild<QCheckBox*>(QStringLiteral("sortByCategory"))->click();

    // The sliders offer 1 to 32 and 1 to 10; their numbers and the working copy follow them.
    // (What the engine makes of a stored value outside these bounds is the engine's own.)
    auto* connections = dialog.findChild<QSlider*>(QStringLiteral("maxConnections"));
    auto* parallel = dialog.findChild<QSlider*>(QStringLiteral("maxParallel"));
    EXPECT_EQ(std::make_pair(connections->minimum(), connections->maximum()),
              std::make_pair(1, 32));
    EXPECT_EQ(std::make_pair(parallel->minimum(), parallel->maximum()), std::make_pair(1, 10));
    connections->setValue(32);
    parallel->setValue(1);
    EXPECT_EQ(dialog.workingCopy().max_connections, 32u);
    EXPECT_EQ(dialog.workingCopy().max_parallel, 1u);
    EXPECT_EQ(labelText(dialog, "maxConnectionsValue"), QStringLiteral("32"));
    EXPECT_EQ(labelText(dialog, "maxParallelValue"), QStringLiteral("1"));
    parallel->setValue(10);
    EXPECT_EQ(stored(), before);  // nothing before "Save"
    dialog.grab().save(screenshotPath(QStringLiteral("settings_dialog")));

    QTest::mouseClick(button(dialog, QStringLiteral("saveButton")), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return !dialog.saving(); }));
    EXPECT_FALSE(dialog.isVisible());
    const Settings after = stored();
    EXPECT_EQ(QString::fromStdString(after.download_dir), folder);
    EXPECT_EQ(after.proxy, "http://127.0.0.1:3128");
    EXPECT_EQ(after.ffmpeg_path, "/nope/ffmpeg");
    EXPECT_FALSE(after.convert_ts_to_mp4);
    EXPECT_EQ(after.sort_by_category, !before.sort_by_category);
    EXPECT_EQ(after.max_connections, 32u);
    EXPECT_EQ(after.max_parallel, 10u);
    EXPECT_EQ(after.limit_speed, before.limit_speed);
    EXPECT_EQ(after.speed_limit, before.speed_limit);
    EXPECT_EQ(after.schedule, before.schedule);
    EXPECT_EQ(controller.settings(), after);
}

TEST_F(SettingsDialogEngine, RefusedSaveStaysOpenWithTheEdits) {
    std::vector<int> closed;
    showSettingsDialog(&window, controller, recordingHooks(), [&] { closed.push_back(1); });
    auto* dialog = window.findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* dir = dialog->findChild<QLineEdit*>(QStringLiteral("dirField"));
    auto* proxy = dialog->findChild<QLineEdit*>(QStringLiteral("proxyField"));
    dir->setText(QStringLiteral("   "));
    proxy->setText(QStringLiteral("http://127.0.0.1:8080"));
    QTest::mouseClick(button(*dialog, QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog->saving(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(dialog->saveError(), QStringLiteral("download folder cannot be empty"));
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("saveError"));
    EXPECT_TRUE(error->isVisibleTo(dialog));
    EXPECT_EQ(error->text(), QStringLiteral("download folder cannot be empty"));
    // Above the page, with the field the engine refused in view and focused.
    EXPECT_TRUE(shownInDialog(error, dialog));
    EXPECT_TRUE(inView(dir, dialog->findChild<QScrollArea*>()));
    EXPECT_EQ(dialog->focusWidget(), dir);
    dialog->grab().save(screenshotPath(QStringLiteral("settings_save_error")));
    EXPECT_EQ(proxy->text(), QStringLiteral("http://127.0.0.1:8080"));
    EXPECT_TRUE(messages.empty());  // inside the dialog, not in the message bar

    // A second save sends the edits again.
    dir->setText(engineHome().downloads);
    QTest::mouseClick(button(*dialog, QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !closed.empty(); }));
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(stored().proxy, "http://127.0.0.1:8080");
}

// Return saves from a field or a switch and on the focused "Save"; on the focused "Cancel" it
// cancels.
TEST_F(SettingsDialogEngine, ReturnSavesAndPressesTheFocusedButton) {
    struct Case {
        const char* focus;  // the object that has the focus
        bool saves;
    };
    const Case cases[] = {{"proxyField", true},
                          {"sortByCategory", true},
                          {"saveButton", true},
                          {"cancelButton", false}};
    int port = 3128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        std::vector<int> closed;
        showSettingsDialog(&window, controller, recordingHooks(), [&] { closed.push_back(1); });
        auto* dialog = window.findChild<SettingsDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        const std::string proxy = "http://127.0.0.1:" + std::to_string(++port);
        dialog->findChild<QLineEdit*>(QStringLiteral("proxyField"))
            ->setText(QString::fromStdString(proxy));
        auto* focused = dialog->findChild<QWidget*>(QString::fromLatin1(c.focus));
        ASSERT_NE(focused, nullptr);
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return !closed.empty(); }));
        EXPECT_EQ(closed.size(), 1u) << "the dialog closed";
        EXPECT_EQ(stored().proxy == proxy, c.saves) << stored().proxy;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(SettingsDialogEngine, DownloadFolderFromHomeIsExpandedAndARelativeOneRefused) {
    const Settings before = stored();
    SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
    dialog.show();
    auto* dir = dialog.findChild<QLineEdit*>(QStringLiteral("dirField"));
    dir->setText(QStringLiteral("relative/dir"));
    QTest::mouseClick(button(dialog, QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog.saving(); }));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.saveError(),
              QStringLiteral("the download folder \"relative/dir\" is not a full path"));
    EXPECT_EQ(stored(), before);

    dir->setText(QStringLiteral("~/elsewhere "));
    QTest::mouseClick(button(dialog, QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog.saving(); }));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(QString::fromStdString(stored().download_dir),
              QDir::homePath() + QStringLiteral("/elsewhere"));
}

// The engine names the setting it refused, whatever its text says; the controller hands it on.
TEST_F(SettingsDialogEngine, TheEngineNamesTheSettingItRefused) {
    const Settings before = stored();
    struct Case {
        Settings sent;
        const char* setting;
    };
    const Case cases[] = {
        {copyWith(before, {.downloadDir = std::string(" ")}), "download_dir"},
        {copyWith(before, {.downloadDir = std::string("relative/dir")}), "download_dir"},
        {copyWith(before, {.downloadDir = std::string("/proc/x")}), "download_dir"},
        {copyWith(before, {.proxy = std::string("http:127.0.0.1:3128")}), "proxy"},
        {copyWith(before, {.proxy = std::string("socks5://127.0.0.1:port")}), "proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.download_dir + " " + c.sent.proxy);
        const auto refused = api::updateSettings(c.sent);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ApiErrorKind::engine);
        EXPECT_EQ(refused.error().setting, QString::fromLatin1(c.setting));
        std::optional<QString> named;
        EXPECT_TRUE(controller.updateSettings(c.sent, &named).has_value());
        EXPECT_EQ(named, QString::fromLatin1(c.setting));
    }
    // A save that goes through names none.
    std::optional<QString> named = QStringLiteral("left over");
    EXPECT_FALSE(controller.updateSettings(before, &named).has_value());
    EXPECT_EQ(named, std::nullopt);
    EXPECT_EQ(stored(), before);
}

// A folder that cannot be made and a proxy written without its "//", or of a scheme no download
// can use, are refused on "Save" with what is wrong, and the field at fault is marked until it is
// edited.
TEST_F(SettingsDialogEngine, RefusedFolderOrProxyIsExplainedAndItsFieldMarked) {
    const Settings before = stored();
    struct Case {
        const char* field;
        const char* text;
        const char* error;  // the start of the save error
    };
    const Case cases[] = {
        {"dirField", "/proc/forbidden/place",
         "the download folder \"/proc/forbidden/place\" cannot be created: No such file or "
         "directory"},
        {"proxyField", "http:127.0.0.1:3128",
         "proxy is not valid: network error: builder error: invalid proxy: \"http:\" must be "
         "followed by \"//\" (write it as http://host:port or socks5://host:port)"},
        // The "//" is there: what is missing is the host after it.
        {"proxyField", "http://",
         "proxy is not valid: network error: builder error: invalid proxy: No host part in the "
         "URL (write it as http://host:port or socks5://host:port)"},
        // Well formed, but no download could go through it.
        {"proxyField", "socks9://127.0.0.1:1080",
         "proxy is not valid: network error: builder error: invalid proxy: the proxy scheme "
         "\"socks9\" is not supported (write it as http://host:port or socks5://host:port)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
        dialog.show();
        QLineEdit* field = dialog.findChild<QLineEdit*>(QString::fromLatin1(c.field));
        QLineEdit* other = dialog.findChild<QLineEdit*>(QString::fromLatin1(
            QLatin1String(c.field) == QLatin1String("dirField") ? "proxyField" : "dirField"));
        field->setText(QString::fromLatin1(c.text));
        QTest::mouseClick(button(dialog, QStringLiteral("saveButton")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !dialog.saving(); }));
        EXPECT_TRUE(dialog.isVisible());
        ASSERT_TRUE(dialog.saveError().has_value());
        EXPECT_TRUE(dialog.saveError()->startsWith(QString::fromUtf8(c.error)))
            << dialog.saveError()->toStdString();
        EXPECT_EQ(stored(), before);
        EXPECT_TRUE(field->property("invalid").toBool());
        EXPECT_FALSE(other->property("invalid").toBool());
        EXPECT_EQ(dialog.focusWidget(), field);
        // The text is in view beside the focused field, whichever it is.
        EXPECT_TRUE(shownInDialog(dialog.findChild<QLabel*>(QStringLiteral("saveError")), &dialog));
        EXPECT_TRUE(inView(field, dialog.findChild<QScrollArea*>()));
        // Its frame is in the error colour of either theme, though it has the focus.
        for (const Brightness theme : {Brightness::dark, Brightness::light}) {
            Brand::apply(theme);
            EXPECT_GT(errorInk(field), field->height());
        }
        dialog.grab().save(
            screenshotPath(QStringLiteral("settings_refused_") + QString::fromLatin1(c.field)));
        // Editing the field takes the mark away.
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_FALSE(field->property("invalid").toBool());
        EXPECT_EQ(errorInk(field), 0);
    }
}

// Scrolling the page with the pointer over a slider scrolls the page and leaves the slider; a
// slider the person has clicked or tabbed to takes the wheel.
TEST_F(SettingsDialogEngine, TheWheelScrollsThePagePastItsSliders) {
    Brand::apply(Brightness::light);  // the program's look, as the home page applies it
    SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
    dialog.show();
    QCoreApplication::processEvents();
    auto* scroll = dialog.findChild<QScrollArea*>();
    auto* connections = dialog.findChild<QSlider*>(QStringLiteral("maxConnections"));
    auto* parallel = dialog.findChild<QSlider*>(QStringLiteral("maxParallel"));
    ASSERT_TRUE(inView(connections, scroll));
    ASSERT_FALSE(connections->hasFocus());
    const int top = scroll->verticalScrollBar()->value();

    turnWheel(connections, connections->rect().center(), -15);
    EXPECT_EQ(connections->value(), 8);
    EXPECT_FALSE(connections->hasFocus());
    EXPECT_GT(scroll->verticalScrollBar()->value(), top);
    EXPECT_EQ(parallel->value(), 3);

    scroll->ensureWidgetVisible(connections);
    connections->setFocus(Qt::TabFocusReason);
    const int before = scroll->verticalScrollBar()->value();
    turnWheel(connections, connections->rect().center(), 15);
    EXPECT_EQ(connections->value(), 9);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), before);
    EXPECT_EQ(dialog.workingCopy().max_connections, 9u);
}

TEST_F(SettingsDialogEngine, AppearanceAppliesAtOnceAndSurvivesCancel) {
    const Settings before = stored();
    SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
    dialog.show();
    EXPECT_EQ(labelText(dialog, "layoutDescription"),
              QStringLiteral("Sidebar, a table of downloads and a details pane."));
    QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("layout_dashboard")),
                      Qt::LeftButton);
    EXPECT_EQ(appearance->layout(), AppLayout::dashboard);
    EXPECT_EQ(labelText(dialog, "layoutDescription"),
              QStringLiteral("A paste box, live speed and downloads as cards."));
    QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("theme_dark")), Qt::LeftButton);
    EXPECT_EQ(appearance->themeMode(), ThemeMode::dark);
    dialog.findChild<QCheckBox*>(QStringLiteral("autoRetry"))->click();
    QTest::mouseClick(button(dialog, QStringLiteral("cancelButton")), Qt::LeftButton);
    EXPECT_EQ(appearance->layout(), AppLayout::dashboard);
    EXPECT_EQ(appearance->themeMode(), ThemeMode::dark);
    EXPECT_EQ(stored(), before);
}

// Opened from the home page as a person does: the layout that holds the "Settings" entry is
// replaced while the dialog is open, and the dialog stays with its unsaved edits.
TEST_F(SettingsDialogEngine, ChoosingALayoutSwitchesThePageBehindTheOpenDialog) {
    QWidget root;
    AppearanceScope::install(&root, appearance.get());
    auto* page = new HomePage(controller, nullptr, &root);
    (new QVBoxLayout(&root))->addWidget(page);
    root.resize(1180, 720);
    root.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(page->currentLayout(), AppLayout::classic);

    const auto openedDialog = [&]() -> SettingsDialog* {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<SettingsDialog*>(w); d != nullptr && d->isVisible()) {
                return d;
            }
        }
        return nullptr;
    };
    auto* entry = page->findChild<QAbstractButton*>(QStringLiteral("navSettings"));
    ASSERT_NE(entry, nullptr);
    QTest::mouseClick(entry, Qt::LeftButton);
    QPointer<SettingsDialog> dialog = openedDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), &root);
    auto* proxy = dialog->findChild<QLineEdit*>(QStringLiteral("proxyField"));
    proxy->setText(QStringLiteral("http://127.0.0.1:3128"));
    dialog->findChild<QCheckBox*>(QStringLiteral("autoRetry"))->click();
    const Settings edited = dialog->workingCopy();

    const QPointer<QWidget> classic = page->layoutWidget();
    QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("layout_dashboard")),
                      Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_TRUE(classic.isNull());
    EXPECT_EQ(page->currentLayout(), AppLayout::dashboard);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(proxy->text(), QStringLiteral("http://127.0.0.1:3128"));
    EXPECT_EQ(dialog->workingCopy(), edited);
    EXPECT_EQ(dialog->findChild<QToolButton*>(QStringLiteral("layout_dashboard"))->isChecked(),
              true);

    // Cancel keeps the new layout and drops the edits.
    const Settings before = stored();
    QTest::mouseClick(button(*dialog, QStringLiteral("cancelButton")), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(page->currentLayout(), AppLayout::dashboard);
    EXPECT_EQ(stored(), before);

    // The dashboard's own "Settings" button, and a switch onwards to the minimal layout.
    QAbstractButton* gear = nullptr;
    for (auto* b : page->layoutWidget()->findChildren<QAbstractButton*>()) {
        if (b->toolTip() == QStringLiteral("Settings") && b->isVisible()) {
            gear = b;
        }
    }
    ASSERT_NE(gear, nullptr);
    QTest::mouseClick(gear, Qt::LeftButton);
    dialog = openedDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("layout_minimal")),
                      Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_EQ(page->currentLayout(), AppLayout::minimal);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    dialog->reject();
    appearance->setLayout(AppLayout::classic);
}

// The extension's folder beside the test program is made and removed by this test alone, which
// needs it both absent and present; no other test looks at it.
TEST_F(SettingsDialogEngine, BrowserSectionOffersTheKnownBrowsersAndTheExtensionsFolder) {
    QDir(extensionFolder()).removeRecursively();
    controller.browser = BrowserIntegration{{"Chrome", "Chromium"}, "/x/quillmar-host", "id", {}};

    // A build without the extension: the section says so, and nothing opens.
    {
        SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
        dialog.show();
        auto* missing = dialog.findChild<QLabel*>(QStringLiteral("extensionMissing"));
        ASSERT_NE(missing, nullptr);
        EXPECT_TRUE(missing->isVisibleTo(&dialog));
        EXPECT_EQ(missing->text(),
                  QStringLiteral("This folder does not exist: this copy of Quillmar came without "
                                 "the extension."));
        EXPECT_FALSE(button(dialog, QStringLiteral("openFolderButton"))->isEnabled());
        EXPECT_FALSE(button(dialog, QStringLiteral("install_Chrome"))->isEnabled());
        QTest::mouseClick(button(dialog, QStringLiteral("openFolderButton")), Qt::LeftButton);
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(started.empty());
    }

    ASSERT_TRUE(QDir().mkpath(extensionFolder()));
    struct RemoveFolder {
        ~RemoveFolder() { QDir(extensionFolder()).removeRecursively(); }
    } removeFolder;
    SettingsDialog dialog(&window, controller, recordingHooks(), appearance.get());
    dialog.show();
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("extensionMissing")), nullptr);
    EXPECT_EQ(labelText(dialog, "browserStatus"), QStringLiteral("Ready for Chrome, Chromium"));
    EXPECT_EQ(labelText(dialog, "extensionFolder"), extensionFolder());
    EXPECT_TRUE(extensionFolder().endsWith(QStringLiteral("/extension")));
    QStringList installs;
    for (const QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->objectName().startsWith(QStringLiteral("install_"))) {
            installs << b->text();
        }
    }
    EXPECT_EQ(installs, QStringList{QStringLiteral("Install in Chrome")});

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(button(dialog, QStringLiteral("install_Chrome")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), extensionFolder());
    EXPECT_EQ(started, std::vector<QString>{QStringLiteral("google-chrome chrome://extensions")});
    QTest::mouseClick(button(dialog, QStringLiteral("openFolderButton")), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{extensionFolder()});
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(button(dialog, QStringLiteral("copyPathButton")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), extensionFolder());
    dialog.openExtensionsPage(QStringLiteral("Chromium"));  // not in the table: nothing
    EXPECT_EQ(started.size(), 1u);

    controller.browser.reset();
    SettingsDialog unset(&window, controller, recordingHooks(), appearance.get());
    EXPECT_EQ(labelText(unset, "browserStatus"), QStringLiteral("Not set up: unknown"));
    for (const QPushButton* b : unset.findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->objectName().startsWith(QStringLiteral("install_")));
    }
}

// "Check now" from the dialog the home page opens, as the program has it: the outcome is told in
// the main window's message bar, and beside the button while the dialog covers that bar. The
// engine here reaches no update service, so the check itself fails; the two outcomes of a check
// that went through are handed to the dialog as the check's end would.
TEST_F(SettingsDialogEngine, UpdateCheckOutcomesShowInTheMessageBarAndTheDialog) {
    // A proxy nobody serves keeps the check on this machine and makes it fail at once.
    ASSERT_FALSE(controller
                     .updateSettings(copyWith(controller.settings(),
                                              {.proxy = std::string("http://127.0.0.1:1")}))
                     .has_value());
    QWidget root;
    AppearanceScope::install(&root, appearance.get());
    Navigator navigator;
    navigator.setRoot(&root);
    auto* page = new HomePage(controller, &navigator, &root);
    (new QVBoxLayout(&root))->addWidget(page);
    root.resize(1180, 720);
    root.show();
    QCoreApplication::processEvents();
    QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("navSettings")),
                      Qt::LeftButton);
    SettingsDialog* dialog = root.findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    const auto dialogTexts = [&] {
        QStringList texts;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->isVisibleTo(dialog)) {
                texts << label->text();
            }
        }
        return texts.join(QLatin1Char('\n'));
    };

    auto* check = button(*dialog, QStringLiteral("checkNowButton"));
    auto* spinner = dialog->findChild<QWidget*>(QStringLiteral("checkSpinner"));
    EXPECT_FALSE(spinner->isVisibleTo(dialog));
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_TRUE(dialog->checking());
    EXPECT_TRUE(spinner->isVisibleTo(dialog));
    EXPECT_FALSE(check->isVisibleTo(dialog));
    ASSERT_TRUE(waitUntil([&] { return !dialog->checking(); }, 20000));
    EXPECT_TRUE(check->isVisibleTo(dialog));
    // Only the controller's own message (its message bar is the program's too).
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Could not check for updates: ")));
    EXPECT_EQ(navigator.currentMessage(), QString());
    auto* result = dialog->findChild<QLabel*>(QStringLiteral("checkResult"));
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->isVisibleTo(dialog));
    EXPECT_EQ(result->text(), messages[0]);

    const QString version = api::appVersion().value_or(QString());
    ASSERT_FALSE(version.isEmpty());
    dialog->updateCheckFinished({UpdateCheck::upToDate, std::nullopt});
    EXPECT_EQ(navigator.currentMessage(),
              QStringLiteral("Quillmar ") + version + QStringLiteral(" is the latest version."));
    EXPECT_TRUE(dialogTexts().contains(navigator.currentMessage()));
    UpdateInfo newer;
    newer.version = "9.9.9";
    dialog->updateCheckFinished({UpdateCheck::available, newer});
    EXPECT_EQ(navigator.currentMessage(), QStringLiteral("Quillmar 9.9.9 is available."));
    EXPECT_TRUE(dialogTexts().contains(QStringLiteral("Quillmar 9.9.9 is available.")));
    EXPECT_FALSE(dialogTexts().contains(QStringLiteral("latest version")));
    EXPECT_TRUE(dialog->isVisible());
    dialog->reject();
}

}  // namespace
}  // namespace quillmar::ui
