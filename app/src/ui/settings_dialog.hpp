#pragma once
// The settings dialog: edits a private copy of the engine's settings and writes it in one call
// on "Save"; the appearance choice (layout, theme) applies at once; shows the browser
// integration's state with the companion extension's folder; offers the manual update check.
// UI thread only.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace quillmar::ui {

class Appearance;
class DownloadsController;
struct UpdateCheckOutcome;

// The folder of the companion browser extension: "extension" beside the running program.
QString extensionFolder();
// Whether that folder is there (a build without the extension has none).
bool extensionFolderPresent();

// The status line of the remux tool for the ffmpeg field's trimmed text and what the engine
// found for it (`findFfmpeg`).
QString ffmpegStatus(const QString& fieldText, const std::optional<QString>& found);

// "Ready for Chrome, Chromium" or "Not set up: <error|unknown>"; `ready` tells which.
QString browserStatusText(const std::optional<BrowserIntegration>& browser, bool* ready = nullptr);

// The browsers whose extensions page can be opened: program and page, by the engine's name.
struct BrowserLaunch {
    QString program;
    QString page;
};
std::optional<BrowserLaunch> browserLaunchFor(const QString& browserName);

// What the dialog starts outside itself; tests replace these so nothing is started.
struct SettingsDialogHooks {
    // Starts a program detached, neither waited for nor watched. Empty: QProcess::startDetached.
    std::function<void(const QString& program, const QStringList& arguments)> startDetached;
    // Opens a folder in the file manager. Empty: openFile (xdg-open).
    std::function<void(const QString& folder)> openFolder;
};

class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // `appearance` null: the one above `parent` (AppearanceScope); the section is left out
    // when there is none.
    SettingsDialog(QWidget* parent, DownloadsController& controller, SettingsDialogHooks hooks = {},
                   Appearance* appearance = nullptr);

    // The working copy (without the three text fields' edits).
    const Settings& workingCopy() const { return s_; }
    // What "Save" would send: the working copy with the three fields' trimmed texts.
    Settings settingsToSave() const;
    // How long a save may wait on the disk before the dialog says what it waits for.
    static constexpr int waitNoticeMs = 400;

    bool checking() const { return checking_; }
    const std::optional<QString>& saveError() const { return saveError_; }
    // A save handed to the engine whose answer has not come yet.
    bool saving() const { return saving_; }
    // The ffmpeg field's text is being looked up (the status line follows when it ends).
    bool lookingForFfmpeg() const { return ffmpegLookups_ > 0; }
    // Closing the dialog while its save waits takes the save back.
    void done(int result) override;

    // Hands what the person changed to the engine; the dialog closes once it has taken it.
    void save();
    void checkUpdates();
    // The end of "Check now": the outcome goes to the main window's message bar (a failure has
    // been reported there by the controller already).
    void updateCheckFinished(const UpdateCheckOutcome& outcome);
    void browse();
    void browseFfmpeg();
    void openExtensionsPage(const QString& browserName);

  private:
    // The end of save(): closes, or shows why the engine refused and marks the field.
    void saved(std::optional<QString> failure, const std::optional<QString>& refused);
    void setWorking(const Settings& settings);
    void refresh();
    // Asks the engine, off the window's thread, where the ffmpeg field's program is (the path
    // may be on a disk that does not answer); the status line follows the newest answer.
    void lookUpFfmpeg();
    // The constructor's steps: the sections in the order they show, then the scrolling body
    // with the buttons below it.
    QWidget* buildAppearance(Appearance* appearance);
    void addFolderSection(QVBoxLayout* column, QWidget* body);
    void addLimitsSection(QVBoxLayout* column, QWidget* body);
    void addBehaviourSection(QVBoxLayout* column, QWidget* body);
    void addProxySection(QVBoxLayout* column, QWidget* body);
    void addRemuxSection(QVBoxLayout* column, QWidget* body);
    void addStartupSection(QVBoxLayout* column, QWidget* body);
    QWidget* buildBrowser();
    void layOutAround(QWidget* body);
    // A switch, or a slider from 1 to `largest`, bound to one field of the working copy: a
    // change goes through `change`, and refresh() sets the control from the field.
    QCheckBox* addSwitch(QVBoxLayout* column, QWidget* body, const QString& title,
                         const QString& subtitle, bool Settings::*field,
                         Settings (*change)(const Settings&, bool), const char* name,
                         QLabel** subtitleOut = nullptr);
    void addSlider(QVBoxLayout* column, QWidget* body, const QString& label, int largest,
                   std::uint32_t Settings::*field, Settings (*change)(const Settings&, int),
                   const char* name);
    void openExtensionFolder();
    // The text field of the setting the engine refused (its field name), or null.
    QLineEdit* fieldOfSetting(const std::optional<QString>& setting) const;

    QPointer<DownloadsController> controller_;
    SettingsDialogHooks hooks_;
    // The settings the dialog opened with: a save sends what differs from them.
    Settings opened_;
    Settings s_;
    std::optional<std::uint64_t> pendingSave_;
    int ffmpegLookups_ = 0;
    std::uint64_t ffmpegLookup_ = 0;
    bool checking_ = false;
    bool saving_ = false;
    std::optional<QString> saveError_;

    QLineEdit* dir_ = nullptr;
    QLineEdit* proxy_ = nullptr;
    QLineEdit* ffmpeg_ = nullptr;
    QWidget* ffmpegRow_ = nullptr;
    QLabel* ffmpegStatus_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QLabel* checkResult_ = nullptr;
    QWidget* spinner_ = nullptr;
    QWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* saveErrorLabel_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    std::vector<std::function<void()>> syncs_;
};

// Opens at once (no nested event loop); `closed` runs when it closes.
void showSettingsDialog(QWidget* parent, DownloadsController& controller,
                        SettingsDialogHooks hooks = {}, std::function<void()> closed = {});

}  // namespace quillmar::ui
