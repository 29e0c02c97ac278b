/*
 * Builds the settings dialog and carries an edit of the engine's settings to a save. Each switch
 * and slider is bound to one Settings field: a change replaces the working copy s_ through its
 * change function and setWorking, and refresh runs every stored sync to set the controls back from
 * s_. The three text fields are read only by settingsToSave. save sends what differs from the
 * settings the dialog opened with, shows a waiting notice if the answer is slow, and saved closes
 * the dialog or shows the refusal and resizes the page. The ffmpeg status follows off-thread
 * lookups, only the newest counting, and free helpers give the extension folder, status texts and
 * browser launches.
 */
#include "app/src/ui/settings_dialog.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/off_thread.hpp"
#include "app/src/appearance/appearance.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"
#include "app/src/ui/home_page.hpp"

namespace quillmar::ui {

namespace {

// The body's fixed width; the scroll area's least width is this plus 24.
constexpr int contentWidth = 560;

// The texts that name the program file or the operating system are worded for this system:
// the program has no ".exe" and logging in starts the session.
const QString ffmpegLabel = QStringLiteral("ffmpeg");

// A labelled field with a "Browse" button beside it, named "<name>Field" and
// "browse<Name>Button" (the name capitalised).
QHBoxLayout* fieldWithBrowse(const QString& label, const char* name, QLineEdit** field,
                             QPushButton** browse, QWidget* parent) {
    // Object names come from `name`: "dir" gives "dirField" and "browseDirButton", "ffmpeg" gives
    // "ffmpegField" and "browseFfmpegButton".
    const QString key = QString::fromLatin1(name);
    auto* row = new QHBoxLayout;
    row->addWidget(labelledField(label, field, parent), 1);
    (*field)->setObjectName(key + QStringLiteral("Field"));
    *browse = dialogButton(QStringLiteral("Browse"), parent);
    (*browse)->setObjectName(QStringLiteral("browse") + key.left(1).toUpper() + key.mid(1) +
                             QStringLiteral("Button"));
    setThemedIcon(*browse, QString::fromLatin1(icons::openFolder));
    row->addWidget(*browse, 0, Qt::AlignBottom);
    return row;
}

// A switch with a title and an optional subtitle under it; `subtitleOut` receives the subtitle.
QCheckBox* switchRow(QVBoxLayout* column, QWidget* parent, const QString& title,
                     const QString& subtitle, QLabel** subtitleOut = nullptr) {
    auto* toggle = new QCheckBox(title, parent);
    column->addWidget(toggle);
    // The label is made even with no text when the caller asks for it, so it can be filled later
    // (the ffmpeg status); it sits 24 pixels in from the left, under the switch.
    if (!subtitle.isEmpty() || subtitleOut != nullptr) {
        auto* below = mutedLabel(subtitle, parent);
        below->setContentsMargins(24, 0, 0, 0);
        column->addWidget(below);
        if (subtitleOut != nullptr) {
            *subtitleOut = below;
        }
    }
    return toggle;
}

}  // namespace

QString extensionFolder() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("extension"));
}

bool extensionFolderPresent() {
    return QFileInfo(extensionFolder()).isDir();
}

// Three cases: a found path is named; a typed path that was not found "does not exist"; an empty
// or blank field that found nothing asks for an install. "  " trims to empty, so it gets the
// third.
QString ffmpegStatus(const QString& fieldText, const std::optional<QString>& found) {
    if (found) {
        return QStringLiteral("Without re-encoding, using ") + *found;
    }
    if (!fieldText.trimmed().isEmpty()) {
        return QStringLiteral("That ") + ffmpegLabel + QStringLiteral(" does not exist");
    }
    return QStringLiteral("ffmpeg not found: install it or choose ") + ffmpegLabel +
           QStringLiteral(" below; videos stay .ts until then");
}

QString browserStatusText(const std::optional<BrowserIntegration>& browser, bool* ready) {
    // Ready needs an answer, no error and at least one browser: an answer with an empty list and
    // no error reads "Not set up: unknown".
    const bool isReady = browser && !browser->error && !browser->browsers.empty();
    if (ready != nullptr) {
        *ready = isReady;
    }
    if (isReady) {
        QStringList names;
        for (const std::string& name : browser->browsers) {
            names << qstr(name);
        }
        return QStringLiteral("Ready for ") + names.join(QStringLiteral(", "));
    }
    const QString why =
        browser && browser->error ? qstr(*browser->error) : QStringLiteral("unknown");
    return QStringLiteral("Not set up: ") + why;
}

// Only these three names map to a launch; any other name gives none, and openExtensionsPage then
// does nothing.
std::optional<BrowserLaunch> browserLaunchFor(const QString& browserName) {
    if (browserName == QStringLiteral("Chrome")) {
        return BrowserLaunch{QStringLiteral("google-chrome"),
                             QStringLiteral("chrome://extensions")};
    }
    if (browserName == QStringLiteral("Edge")) {
        return BrowserLaunch{QStringLiteral("microsoft-edge"), QStringLiteral("edge://extensions")};
    }
    if (browserName == QStringLiteral("Brave")) {
        return BrowserLaunch{QStringLiteral("brave-browser"), QStringLiteral("brave://extensions")};
    }
    return std::nullopt;
}

SettingsDialog::SettingsDialog(QWidget* parent, DownloadsController& controller,
                               SettingsDialogHooks hooks, Appearance* appearance)
    : QDialog(dialogParent(parent))
    , controller_(&controller)
    , hooks_(std::move(hooks))
    , opened_(controller.settings())
    , s_(opened_) {
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    // When no appearance is found either, the appearance section and its divider are left out.
    if (appearance == nullptr) {
        // Looked up from the opener: the dialog itself hangs on the window, above the scope.
        appearance = AppearanceScope::of(parent);
    }

    auto* body = new QWidget;
    body_ = body;
    body->setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 12, 0);
    column->setSpacing(8);
    if (appearance != nullptr) {
        column->addWidget(buildAppearance(appearance));
        column->addWidget(divider(body));
    }
    addFolderSection(column, body);
    column->addWidget(divider(body));
    addLimitsSection(column, body);
    column->addWidget(divider(body));
    addBehaviourSection(column, body);
    column->addWidget(divider(body));
    addProxySection(column, body);
    column->addWidget(divider(body));
    addRemuxSection(column, body);
    column->addWidget(divider(body));
    addStartupSection(column, body);
    column->addWidget(divider(body));
    column->addWidget(buildBrowser());
    // layOutAround creates the Save button and the save error label, so it must run before
    // answerReturn and refresh use them; the sections must run before refresh, which touches the
    // widgets they create.
    layOutAround(body);
    answerReturn(this, saveButton_);
    refresh();
    // Fills the ffmpeg status for the field's first text; the textChanged connection is made after
    // that text is set, so it does not fire then.
    lookUpFfmpeg();
}

QCheckBox* SettingsDialog::addSwitch(QVBoxLayout* column, QWidget* body, const QString& title,
                                     const QString& subtitle, bool Settings::*field,
                                     Settings (*change)(const Settings&, bool), const char* name,
                                     QLabel** subtitleOut) {
    QCheckBox* toggle = switchRow(column, body, title, subtitle, subtitleOut);
    toggle->setObjectName(QString::fromLatin1(name));
    connect(toggle, &QCheckBox::toggled, this,
            [this, change](bool on) { setWorking(change(s_, on)); });
    syncs_.push_back([this, toggle, field] {
        // Without the blocker, setChecked would emit toggled and call setWorking again from inside
        // refresh.
        const QSignalBlocker block(toggle);
        toggle->setChecked(s_.*field);
    });
    return toggle;
}

void SettingsDialog::addSlider(QVBoxLayout* column, QWidget* body, const QString& label,
                               int largest, std::uint32_t Settings::*field,
                               Settings (*change)(const Settings&, int), const char* name) {
    auto* row = new QHBoxLayout;
    auto* caption = new QLabel(label, body);
    caption->setMinimumWidth(190);
    auto* slider = new QSlider(Qt::Horizontal, body);
    slider->setObjectName(QString::fromLatin1(name));
    // Steps of 1 for arrows, clicks and page keys: each move changes the count by exactly one.
    slider->setRange(1, largest);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setTickInterval(1);
    slider->setTickPosition(QSlider::NoTicks);
    auto* number = new QLabel(body);
    number->setObjectName(QString::fromLatin1(name) + QStringLiteral("Value"));
    number->setMinimumWidth(28);
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(caption);
    row->addWidget(slider, 1);
    row->addWidget(number);
    column->addLayout(row);
    connect(slider, &QSlider::valueChanged, this,
            [this, change](int value) { setWorking(change(s_, value)); });
    syncs_.push_back([this, slider, number, field] {
        const QSignalBlocker block(slider);
        // The field is unsigned; it is cast to the slider's int, while the tooltip and the number
        // label show the field itself.
        slider->setValue(static_cast<int>(s_.*field));
        slider->setToolTip(QString::number(s_.*field));
        number->setText(QString::number(s_.*field));
    });
}

void SettingsDialog::addFolderSection(QVBoxLayout* column, QWidget* body) {
    QPushButton* browseDir = nullptr;
    column->addLayout(
        fieldWithBrowse(QStringLiteral("Download folder"), "dir", &dir_, &browseDir, body));
    // The text fields are not in syncs_: their edits stay in the widgets until settingsToSave
    // reads them.
    dir_->setText(qstr(s_.download_dir));
    connect(browseDir, &QPushButton::clicked, this, &SettingsDialog::browse);
    addSwitch(
        column, body, QStringLiteral("Sort into category folders"),
        QStringLiteral("e.g. Downloads/Video, Downloads/Programs"), &Settings::sort_by_category,
        [](const Settings& s, bool on) { return copyWith(s, {.sortByCategory = on}); },
        "sortByCategory");
}

void SettingsDialog::addLimitsSection(QVBoxLayout* column, QWidget* body) {
    addSlider(
        column, body, QStringLiteral("Connections per download"), 32, &Settings::max_connections,
        [](const Settings& s, int v) {
            return copyWith(s, {.maxConnections = static_cast<std::uint32_t>(v)});
        },
        "maxConnections");
    addSlider(
        column, body, QStringLiteral("Downloads at the same time"), 10, &Settings::max_parallel,
        [](const Settings& s, int v) {
            return copyWith(s, {.maxParallel = static_cast<std::uint32_t>(v)});
        },
        "maxParallel");
}

void SettingsDialog::addBehaviourSection(QVBoxLayout* column, QWidget* body) {
    addSwitch(
        column, body, QStringLiteral("Keep running in the tray when closed"), {},
        &Settings::close_to_tray,
        [](const Settings& s, bool on) { return copyWith(s, {.closeToTray = on}); }, "closeToTray");
    addSwitch(
        column, body, QStringLiteral("Notify when a download completes"), {},
        &Settings::notify_on_complete,
        [](const Settings& s, bool on) { return copyWith(s, {.notifyOnComplete = on}); },
        "notifyOnComplete");
    addSwitch(
        column, body, QStringLiteral("Retry failed downloads automatically"),
        QStringLiteral("After network errors or busy servers, up to 10 times"),
        &Settings::auto_retry,
        [](const Settings& s, bool on) { return copyWith(s, {.autoRetry = on}); }, "autoRetry");
    addSwitch(
        column, body, QStringLiteral("Offer to download copied links"),
        QStringLiteral("For links to files such as .zip, .exe, .mp4"), &Settings::monitor_clipboard,
        [](const Settings& s, bool on) { return copyWith(s, {.monitorClipboard = on}); },
        "monitorClipboard");
}

void SettingsDialog::addProxySection(QVBoxLayout* column, QWidget* body) {
    column->addWidget(labelledField(QStringLiteral("Proxy"), &proxy_, body));
    proxy_->setObjectName(QStringLiteral("proxyField"));
    proxy_->setText(qstr(s_.proxy));
    column->addWidget(mutedLabel(QStringLiteral("Empty: system settings · "
                                                "http://proxy.example:8080 · "
                                                "socks5://proxy.example:1080"),
                                 body));
}

void SettingsDialog::addRemuxSection(QVBoxLayout* column, QWidget* body) {
    addSwitch(
        column, body, QStringLiteral("Convert .ts videos to .mp4"), {},
        &Settings::convert_ts_to_mp4,
        [](const Settings& s, bool on) { return copyWith(s, {.convertTsToMp4 = on}); },
        "convertTsToMp4", &ffmpegStatus_);
    ffmpegStatus_->setObjectName(QStringLiteral("ffmpegStatus"));
    // refresh shows this row only while convert_ts_to_mp4 is on in the working copy.
    ffmpegRow_ = new QWidget(body);
    auto* rows = new QVBoxLayout(ffmpegRow_);
    rows->setContentsMargins(0, 0, 0, 0);
    QPushButton* browseFfmpegButton = nullptr;
    rows->addLayout(
        fieldWithBrowse(ffmpegLabel, "ffmpeg", &ffmpeg_, &browseFfmpegButton, ffmpegRow_));
    ffmpeg_->setText(qstr(s_.ffmpeg_path));
    connect(browseFfmpegButton, &QPushButton::clicked, this, &SettingsDialog::browseFfmpeg);
    rows->addWidget(mutedLabel(QStringLiteral("Empty: next to Quillmar or on PATH"), ffmpegRow_));
    column->addWidget(ffmpegRow_);
    // Every keystroke starts a new lookup; lookUpFfmpeg shows only the newest answer.
    connect(ffmpeg_, &QLineEdit::textChanged, this, &SettingsDialog::lookUpFfmpeg);
}

void SettingsDialog::addStartupSection(QVBoxLayout* column, QWidget* body) {
    addSwitch(
        column, body, QStringLiteral("Start Quillmar when you log in"),
        QStringLiteral("In the tray, ready for the browser"), &Settings::run_at_startup,
        [](const Settings& s, bool on) { return copyWith(s, {.runAtStartup = on}); },
        "runAtStartup");
    // Without a version the subtitle ends at "This is version ".
    const auto version = api::appVersion();
    addSwitch(
        column, body, QStringLiteral("Check for updates at startup"),
        QStringLiteral("This is version ") + version.value_or(QString()), &Settings::check_updates,
        [](const Settings& s, bool on) { return copyWith(s, {.checkUpdates = on}); },
        "checkUpdates");
    auto* checkRow = new QHBoxLayout;
    checkRow->addStretch(1);
    auto* spinner = new QProgressBar(body);
    // A range of 0 to 0 makes the bar a busy indicator with no value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(20, 20);
    spinner->setObjectName(QStringLiteral("checkSpinner"));
    spinner_ = spinner;
    checkRow->addWidget(spinner_);
    checkNow_ = dialogButton(QStringLiteral("Check now"), body);
    checkNow_->setObjectName(QStringLiteral("checkNowButton"));
    setThemedIcon(checkNow_, QString::fromLatin1(icons::refresh));
    connect(checkNow_, &QPushButton::clicked, this, &SettingsDialog::checkUpdates);
    checkRow->addWidget(checkNow_);
    column->addLayout(checkRow);
    // The check's outcome, also told in the main window's message bar, which the dialog covers.
    checkResult_ = mutedLabel(QString(), body);
    checkResult_->setObjectName(QStringLiteral("checkResult"));
    checkResult_->setAlignment(Qt::AlignRight);
    checkResult_->hide();
    column->addWidget(checkResult_);
}

void SettingsDialog::layOutAround(QWidget* body) {
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setWidget(body);
    // The body keeps its own size rather than the viewport's; refresh and the ffmpeg answer call
    // adjustSize to fit it to what it shows.
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumWidth(contentWidth + 24);
    // Tall enough for the whole body, but never asking more than 560 pixels.
    scroll->setMinimumHeight(qMin(body->sizeHint().height(), 560));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    saveButton_ = dialogButton(QStringLiteral("Save"), this, true);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    connect(saveButton_, &QPushButton::clicked, this, &SettingsDialog::save);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton_);

    // A refused save is told above the page, outside what scrolls: in view whichever field it
    // is about, at any scale.
    saveErrorLabel_ = errorLabel(this);
    saveErrorLabel_->setObjectName(QStringLiteral("saveError"));
    saveErrorLabel_->setContentsMargins(0, 0, 12, 0);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 12, 16);
    outer->setSpacing(16);
    outer->addWidget(saveErrorLabel_);
    outer->addWidget(scroll, 1);
    outer->addLayout(buttons);
}

void SettingsDialog::setWorking(const Settings& settings) {
    s_ = settings;
    refresh();
}

// Only the folder goes through typedFolder; the proxy and ffmpeg texts are just trimmed, so an
// all-space entry saves as empty.
Settings SettingsDialog::settingsToSave() const {
    return copyWith(s_, {.downloadDir = utf8(typedFolder(dir_->text())),
                         .proxy = utf8(proxy_->text().trimmed()),
                         .ffmpegPath = utf8(ffmpeg_->text().trimmed())});
}

void SettingsDialog::refresh() {
    for (const auto& sync : syncs_) {
        sync();
    }
    // Visibility follows the working copy and the check and save state; none of these is stored
    // elsewhere.
    ffmpegRow_->setVisible(s_.convert_ts_to_mp4);
    checkNow_->setVisible(!checking_);
    spinner_->setVisible(checking_);
    saveErrorLabel_->setVisible(saveError_.has_value());
    saveErrorLabel_->setText(saveError_.value_or(QString()));
    // The body is as tall as what it shows (the ffmpeg field and the save error come and go).
    body_->adjustSize();
}

void SettingsDialog::lookUpFfmpeg() {
    const QString text = ffmpeg_->text().trimmed();
    // ffmpegLookup_ numbers each request, and ffmpegLookups_ counts those not yet answered. Typing
    // "a" then "ab" makes requests 1 and 2; if request 1 answers last, 1 differs from 2 and the
    // status is left alone.
    const std::uint64_t lookup = ++ffmpegLookup_;
    ++ffmpegLookups_;
    using Found = ApiResult<std::optional<QString>>;
    offThread<Found>(
        this, [text] { return api::findFfmpeg(text); },
        [this, text, lookup](Found found) {
            // Counted down for every answer, stale or not, so lookingForFfmpeg stays true until
            // all have come back.
            --ffmpegLookups_;
            // An answer overtaken by later typing changes nothing.
            if (lookup == ffmpegLookup_) {
                // An answer with no value is shown as if nothing was found.
                ffmpegStatus_->setText(ffmpegStatus(text, found.value_or(std::nullopt)));
                body_->adjustSize();
            }
        });
}

void SettingsDialog::done(int result) {
    // Only a close that is not an accept, while a save has been handed to the controller and not
    // answered, withdraws it; the pending id is cleared in every case.
    if (result != QDialog::Accepted && saving_ && pendingSave_ && controller_) {
        controller_->withdrawSettings(*pendingSave_);
    }
    pendingSave_.reset();
    QDialog::done(result);
}

void SettingsDialog::save() {
    // With the controller gone there is nothing to save to, so the dialog just closes as
    // cancelled.
    if (!controller_) {
        reject();
        return;
    }
    // A second press while a save waits is ignored; the button is also disabled until the answer.
    if (saving_) {
        return;
    }
    saving_ = true;
    saveButton_->setEnabled(false);
    const Settings settings = settingsToSave();
    const QString folder = QString::fromStdString(settings.download_dir);
    // Saving makes and looks at a new download folder: on a disk that stopped answering the
    // window stays live and says what it waits for.
    auto* notice = new QTimer(this);
    // Fires once after waitNoticeMs; a quicker answer stops it first, and the notice never shows.
    notice->setSingleShot(true);
    connect(notice, &QTimer::timeout, this, [this, folder] {
        saveErrorLabel_->setText(
            QStringLiteral("Waiting for the folder %1 to answer…").arg(folder));
        saveErrorLabel_->setVisible(true);
    });
    notice->start(waitNoticeMs);
    // The answer may come after the dialog is gone; the pointer turns null then and the callback
    // does nothing. notice is a child of the dialog, so it still exists whenever self does.
    QPointer<SettingsDialog> self(this);
    // Only what the person changed here: a change made elsewhere meanwhile (the toolbar's
    // limit) stays.
    pendingSave_ = controller_->changeSettings(
        changesBetween(opened_, settings),
        [self, notice](std::optional<QString> failure, std::optional<QString> refused) {
            if (!self) {
                return;
            }
            self->pendingSave_.reset();
            notice->stop();
            notice->deleteLater();
            self->saving_ = false;
            self->saveButton_->setEnabled(true);
            self->saved(std::move(failure), refused);
        });
}

// No failure closes the dialog as accepted; otherwise the error is shown and the page is resized
// around it.
void SettingsDialog::saved(std::optional<QString> failure, const std::optional<QString>& refused) {
    saveError_ = std::move(failure);
    if (!saveError_) {
        accept();
        return;
    }
    // The error takes its room from the page, not from the screen: the dialog keeps its size.
    const int spacing = layout()->spacing();
    // The height that the page and a visible error share now: the scroll area plus, if an earlier
    // error shows, its label and one spacing.
    const int pageHeight = scroll_->height() +
                           (saveErrorLabel_->isVisible() ? saveErrorLabel_->height() + spacing : 0);
    refresh();
    // Whole at the width it is given, whatever narrower width the layout's least size assumes.
    const int errorHeight = saveErrorLabel_->heightForWidth(layout()->contentsRect().width());
    saveErrorLabel_->setMinimumHeight(errorHeight);
    // The page gets what remains after the error, at least 120 and at most its earlier least
    // height. Example: scroll 500 high, no error before, spacing 16, error 40: 500 - 40 - 16 =
    // 444, so the page asks 444 if its least height was larger.
    int page =
        std::max(120, std::min(scroll_->minimumHeight(), pageHeight - errorHeight - spacing));
    // On a screen too short for that, the page gives up more, so that the dialog, "Save" and
    // "Cancel" with it, stays on the screen.
    if (const QScreen* shownOn = screen()) {
        const QRect area = shownOn->availableGeometry();
        const QMargins frame = frameMargins(this);
        // Room is the screen's usable height minus the window frame; rest is the least height of
        // everything but the page. Example: room 700, rest 200 caps the page at 500, never below
        // 48.
        const int room = area.height() - frame.top() - frame.bottom();
        const int rest = layout()->totalMinimumSize().height() - scroll_->minimumHeight();
        page = std::max(48, std::min(page, room - rest));
        scroll_->setMinimumHeight(page);
        layout()->activate();
        // Shrinks the dialog to the room, though never under its own least height.
        if (height() > room) {
            resize(width(), std::max(room, minimumHeight()));
        }
        // The frame is included, so the whole window, not just its contents, is checked against
        // the screen and moved if keptInside gives another place.
        const QRect outer(pos(), size().grownBy(frame));
        if (const QRect kept = keptInside(outer, area); kept != outer) {
            move(kept.topLeft());
        }
    } else {
        scroll_->setMinimumHeight(page);
    }
    layout()->activate();
    // The field the engine refused is marked, scrolled to and takes the focus, so that typing
    // fixes it; the error stays in view above the page.
    if (QLineEdit* field = fieldOfSetting(refused)) {
        markField(field);
        scroll_->ensureWidgetVisible(field, 0, 24);
        field->setFocus();
    }
}

QLineEdit* SettingsDialog::fieldOfSetting(const std::optional<QString>& setting) const {
    if (setting == QLatin1String("download_dir")) {
        return dir_;
    }
    if (setting == QLatin1String("proxy")) {
        return proxy_;
    }
    return nullptr;
}

void SettingsDialog::checkUpdates() {
    // No second check while one runs; checking_ swaps the button for the spinner through refresh.
    if (!controller_ || checking_) {
        return;
    }
    checking_ = true;
    checkResult_->hide();
    refresh();
    QPointer<SettingsDialog> self(this);
    controller_->checkForUpdates(false).then(replyContext(),
                                             [self](const UpdateCheckOutcome& outcome) {
                                                 if (self) {
                                                     self->updateCheckFinished(outcome);
                                                 }
                                             });
}

void SettingsDialog::updateCheckFinished(const UpdateCheckOutcome& outcome) {
    // An answer arriving after the dialog is hidden changes nothing.
    if (!isVisible()) {
        return;
    }
    checking_ = false;
    QString text;
    // Text is set only for up-to-date, or for an available update that carries its record; in any
    // other case the outcome's failure text is shown here and no message bar text is sent.
    if (outcome.result == UpdateCheck::upToDate) {
        text = QStringLiteral("Quillmar ") + api::appVersion().value_or(QString()) +
               QStringLiteral(" is the latest version.");
    } else if (outcome.result == UpdateCheck::available && outcome.update) {
        text = QStringLiteral("Quillmar ") + qstr(outcome.update->version) +
               QStringLiteral(" is available.");
    }
    if (!text.isEmpty()) {
        // The dialog hangs on the main window, whose home page holds the message bar; the
        // controller told a failure there itself.
        showSnackBar(parentWidget(), text);
    }
    checkResult_->setText(text.isEmpty() ? outcome.failure : text);
    checkResult_->setVisible(!checkResult_->text().isEmpty());
    refresh();
}

void SettingsDialog::browse() {
    // The picker calls back later; the guarded pointer keeps a closed dialog's field from being
    // written.
    QPointer<QLineEdit> field = dir_;
    openFolderPicker(this, QStringLiteral("Use this folder"), dir_->text(),
                     [field](const QString& folder) {
                         if (field) {
                             field->setText(folder);
                         }
                     });
}

void SettingsDialog::browseFfmpeg() {
    QPointer<QLineEdit> field = ffmpeg_;
    openFilePicker(this, QStringLiteral("Use this ffmpeg"), ffmpeg_->text().trimmed(),
                   QStringLiteral("ffmpeg (ffmpeg)"), [field](const QString& file) {
                       if (field) {
                           field->setText(file);
                       }
                   });
}

void SettingsDialog::openExtensionsPage(const QString& browserName) {
    const auto launch = browserLaunchFor(browserName);
    if (!launch) {
        return;
    }
    // The extension folder's path is put on the clipboard first, then the browser starts with its
    // extensions page as its only argument.
    QApplication::clipboard()->setText(extensionFolder());
    const QStringList arguments{launch->page};
    // The hook replaces the real start when set, so no process is launched then.
    if (hooks_.startDetached) {
        hooks_.startDetached(launch->program, arguments);
    } else {
        // Neither waited for nor watched; a browser that does not start is not reported.
        QProcess::startDetached(launch->program, arguments);
    }
}

void showSettingsDialog(QWidget* parent, DownloadsController& controller, SettingsDialogHooks hooks,
                        std::function<void()> closed) {
    // No appearance is passed, so the constructor looks it up above `parent`; openWindowModal
    // takes the dialog and runs `closed` when it closes.
    auto* dialog = new SettingsDialog(parent, controller, std::move(hooks));
    openWindowModal(dialog, std::move(closed));
}

}  // namespace quillmar::ui
