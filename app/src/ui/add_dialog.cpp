/*
 * The add dialog: it takes a link, asks the engine about it, and adds it as a download. A change
 * of the URL text resets everything known about the link and restarts a debounce timer, whose end
 * runs probe. Each probe and each quality probe carries a counter value, and its reply is applied
 * only if the counter still holds that value and the dialog has not closed. refresh derives every
 * notice, box and button state from info_, probeError_, probing_, adding_ and the headers. add
 * runs the engine's add off the UI thread. The answer reaches the caller through reply() when the
 * dialog finishes, and showAddDialogWith makes sure exactly one answer is given.
 */
#include "app/src/ui/add_dialog.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <utility>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/off_thread.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/add_dialog_chips.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

// The body column has a fixed width, so notices and boxes that appear do not widen the dialog.
constexpr int contentWidth = 560;

bool isCookie(const HttpHeader& header) {
    // Header names are compared case-insensitively, so "Cookie" and "COOKIE" both match.
    return QString::fromStdString(header.name)
               .compare(QStringLiteral("cookie"), Qt::CaseInsensitive) == 0;
}

QString hostOf(const QString& link) {
    // The lower-cased host of the trimmed link; empty when the text has no host.
    return QUrl(link.trimmed()).host().toLower();
}

}  // namespace

// Replaces or adds the extension: "movie.webm" with mp4 gives "movie.mp4", and since a leading dot
// is not an extension, ".bashrc" gives ".bashrc.mp4". An empty name stays empty, and setExtension
// then leaves the field alone.
QString withExtension(const QString& fileName, const QString& extension) {
    QString stem = fileName.trimmed();
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        stem.truncate(dot);
    }
    if (stem.isEmpty()) {
        return stem;
    }
    return stem + QLatin1Char('.') + extension;
}

AddDialog::AddDialog(QWidget* parent, AddDialogConfig config)
    : QDialog(dialogParent(parent)), config_(std::move(config)) {
    setWindowTitle(QStringLiteral("Add download"));
    setModal(true);
    // Single shot, and each text change restarts it, so a probe runs only after typing has paused
    // for debounceMs.
    debounce_.setSingleShot(true);
    debounce_.setInterval(debounceMs);
    connect(&debounce_, &QTimer::timeout, this, &AddDialog::probe);

    auto* body = new QWidget(this);
    body->setFixedWidth(contentWidth);
    content_ = new QVBoxLayout(body);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(10);

    addLinkField(body);
    addNotices(body);
    addProbeResultBoxes(body);
    addNameAndFolder(body);
    addErrorLabel_ = errorLabel(body);
    addErrorLabel_->setObjectName(QStringLiteral("addError"));
    content_->addWidget(addErrorLabel_);
    waitNotice_ = mutedLabel(QString(), body);
    waitNotice_->setObjectName(QStringLiteral("addWait"));
    waitNotice_->setWordWrap(true);
    waitNotice_->hide();
    content_->addWidget(waitNotice_);
    // The wait notice appears only if an add is still running after waitNoticeMs; every answer to
    // add stops this timer.
    addWait_.setSingleShot(true);
    addWait_.setInterval(waitNoticeMs);
    connect(&addWait_, &QTimer::timeout, this, [this] {
        // An empty typed folder means the default folder, and the text names it that way.
        const QString folder = typedFolder(folder_->text());
        waitNotice_->setText(
            folder.isEmpty() ? QStringLiteral("Waiting for the download folder to answer…")
                             : QStringLiteral("Waiting for the folder %1 to answer…").arg(folder));
        waitNotice_->show();
    });
    dialogFrame(this, body, buildButtons());
    answerReturn(this, startButton_);

    // Connected after addLinkField has put the initial link in the field, so that this setText
    // does not run onUrlChanged and drop the browser's file name.
    connect(url_, &QLineEdit::textChanged, this, &AddDialog::onUrlChanged);

    if (config_.fileName) {
        // Filled through fillName, so the name counts as the dialog's and a probe's name may
        // replace it.
        fillName(*config_.fileName);
    }
    url_->setFocus();
    // A link the dialog was opened with (often pasted from the clipboard) is selected whole, so
    // that typing replaces it instead of appending to it.
    url_->selectAll();
    refresh();
    // An initial link is probed at once, without waiting for the debounce.
    if (looksLikeUrl(config_.initialUrl)) {
        probe();
    }
}

void AddDialog::addLinkField(QWidget* body) {
    auto* urlBox = labelledField(QStringLiteral("URL"), &url_, body);
    url_->setObjectName(QStringLiteral("urlField"));
    url_->setPlaceholderText(QStringLiteral("https://example.com/file.zip"));
    // The icon is set inside the theme callback, so it follows theme changes.
    QAction* linkIcon = url_->addAction(QIcon(), QLineEdit::LeadingPosition);
    Brand::followTheme(url_, [linkIcon] {
        linkIcon->setIcon(Brand::icon(QStringLiteral("link"), Brand::scheme().onSurfaceVariant));
    });
    url_->setText(config_.initialUrl);
    content_->addWidget(urlBox);
}

// The lines shown while checking, for a link already in the list, for a failed check, and for
// a link from the browser.
void AddDialog::addNotices(QWidget* body) {
    checking_ = new QWidget(body);
    checking_->setObjectName(QStringLiteral("checking"));
    auto* row = new QHBoxLayout(checking_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(checking_);
    // A range of 0..0 turns the bar into a busy indicator.
    spinner->setRange(0, 0);
    spinner->setFixedSize(18, 18);
    spinner->setTextVisible(false);
    row->addWidget(spinner);
    row->addWidget(new QLabel(QStringLiteral("Checking the link…"), checking_), 1);
    content_->addWidget(checking_);

    duplicateRow_ = iconLine(QStringLiteral("content_copy"), &duplicateText_, body);
    duplicateText_->setObjectName(QStringLiteral("duplicateText"));
    content_->addWidget(duplicateRow_);

    probeErrorLabel_ = errorLabel(body);
    probeErrorLabel_->setObjectName(QStringLiteral("probeError"));
    content_->addWidget(probeErrorLabel_);

    QLabel* browserText = nullptr;
    browserRow_ = iconLine(QStringLiteral("public"), &browserText, body);
    browserText->setText(QStringLiteral("Sent from your browser (with its cookies for this site)"));
    browserRow_->setObjectName(QStringLiteral("browserNotice"));
    content_->addWidget(browserRow_);
}

// Emptied and refilled from each probe result.
void AddDialog::addProbeResultBoxes(QWidget* body) {
    toolsCard_ = new QWidget(body);
    toolsCard_->setObjectName(QStringLiteral("toolsCard"));
    new QVBoxLayout(toolsCard_);
    content_->addWidget(toolsCard_);
    infoChips_ = new QWidget(body);
    infoChips_->setObjectName(QStringLiteral("infoChips"));
    new QHBoxLayout(infoChips_);
    infoChips_->layout()->setContentsMargins(0, 0, 0, 0);
    content_->addWidget(infoChips_);
    qualityBox_ = new QWidget(body);
    qualityBox_->setObjectName(QStringLiteral("quality"));
    new QVBoxLayout(qualityBox_);
    qualityBox_->layout()->setContentsMargins(0, 0, 0, 0);
    content_->addWidget(qualityBox_);
}

void AddDialog::addNameAndFolder(QWidget* body) {
    fieldsBox_ = new QWidget(body);
    auto* fields = new QVBoxLayout(fieldsBox_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->addWidget(labelledField(QStringLiteral("File name"), &name_, fieldsBox_));
    name_->setObjectName(QStringLiteral("nameField"));
    QPushButton* browseButton = nullptr;
    fields->addLayout(saveToRow(&folder_, &browseButton,
                                QStringLiteral("Default folder from settings"), fieldsBox_));
    connect(browseButton, &QPushButton::clicked, this, &AddDialog::browse);
    content_->addWidget(fieldsBox_);
}

QHBoxLayout* AddDialog::buildButtons() {
    auto* buttons = new QHBoxLayout;
    browserButton_ = dialogButton(QStringLiteral("Download in browser"), this);
    browserButton_->setObjectName(QStringLiteral("useBrowserButton"));
    connect(browserButton_, &QPushButton::clicked, this, [this] {
        reply_ = IncomingReply::use_browser;
        // reply_ is set before accept, so finished hands use_browser to the caller.
        accept();
    });
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &AddDialog::cancelByPerson);
    // With the schedule on, the later button adds in scheduled mode and names its start time;
    // otherwise it adds the download paused.
    const StartMode laterMode = config_.scheduled ? StartMode::scheduled : StartMode::paused;
    if (config_.scheduled) {
        const QString at = formatMinute(*config_.scheduled);
        laterButton_ = dialogButton(QStringLiteral("Download at ") + at, this);
        setThemedIcon(laterButton_, QString::fromLatin1(icons::calendar));
        laterButton_->setToolTip(QStringLiteral("The scheduler starts it at ") + at);
    } else {
        laterButton_ = dialogButton(QStringLiteral("Download later"), this);
    }
    laterButton_->setObjectName(QStringLiteral("laterButton"));
    connect(laterButton_, &QPushButton::clicked, this, [this, laterMode] { add(laterMode); });
    startButton_ = dialogButton(QStringLiteral("Start download"), this, true);
    startButton_->setObjectName(QStringLiteral("startButton"));
    connect(startButton_, &QPushButton::clicked, this, [this] { add(StartMode::now); });
    buttons->addStretch(1);
    buttons->addWidget(browserButton_);
    buttons->addWidget(cancel);
    buttons->addWidget(laterButton_);
    buttons->addWidget(startButton_);
    return buttons;
}

AddDialog::~AddDialog() {
    // Stops the timer and cancels the tools subscription, so neither of them calls into the dialog
    // while it is being destroyed.
    debounce_.stop();
    tools_.cancel();
}

void AddDialog::cancelByPerson() {
    reply_ = IncomingReply::cancelled;
    reject();
}

void AddDialog::keyPressEvent(QKeyEvent* event) {
    // Escape goes through cancelByPerson so the answer is cancelled; left to QDialog, the key
    // would reject the dialog with no answer set.
    if (event->matches(QKeySequence::Cancel)) {
        cancelByPerson();
        return;
    }
    QDialog::keyPressEvent(event);
}

void AddDialog::closeEvent(QCloseEvent* event) {
    // Only the window system's close is the person's (the close button); the program's own
    // close() leaves the answer open.
    if (event->spontaneous() && !reply_) {
        reply_ = IncomingReply::cancelled;
    }
    QDialog::closeEvent(event);
}

void AddDialog::done(int result) {
    // closed_ makes replies from probes, adds and tool installs still under way do nothing.
    closed_ = true;
    debounce_.stop();
    tools_.cancel();
    QDialog::done(result);
}

QString AddDialog::trimmedUrl() const {
    return url_->text().trimmed();
}

bool AddDialog::urlIsInitial() const {
    return trimmedUrl() == config_.initialUrl.trimmed();
}

std::vector<HttpHeader> AddDialog::headers() const {
    // The browser's headers belong to the link it sent; once the person types another link, no
    // headers are sent and the browser notice hides.
    if (!urlIsInitial()) {
        return {};
    }
    return config_.headers;
}

std::vector<HttpHeader> AddDialog::headersFor(const QString& link) const {
    std::vector<HttpHeader> list = headers();
    // The browser's cookies belong to the site it handed over; a quality that lives on another
    // host (an HLS variant may) does not get them.
    if (!list.empty() && hostOf(link) != hostOf(trimmedUrl())) {
        std::erase_if(list, isCookie);
    }
    return list;
}

std::optional<DownloadItem> AddDialog::duplicate() const {
    const QString typed = trimmedUrl();
    if (typed.isEmpty()) {
        return std::nullopt;
    }
    const std::string link = utf8(typed);
    for (const DownloadItem& item : config_.items) {
        // Also matches the URL the probe reported, when that differs from the typed text.
        if (item.url == link || (info_ && item.url == info_->url)) {
            return item;
        }
    }
    return std::nullopt;
}

bool AddDialog::canAdd() const {
    // Nothing can be added while a probe or an add is running, or while the link needs tools that
    // are missing.
    return looksLikeUrl(url_->text()) && !probing_ && !adding_ && !(info_ && info_->needs_tools);
}

void AddDialog::onUrlChanged() {
    debounce_.stop();
    info_.reset();
    variant_.reset();
    variantInfo_.reset();
    probeError_.reset();
    // A probe still under way was for the old text: its reply must not describe the new one.
    ++probeCounter_;
    // probing_ is cleared here as well, because the old probe's reply is now ignored and will
    // never clear it.
    probing_ = false;
    dropFilledFields();
    rebuildInfo();
    rebuildQuality();
    refresh();
    if (looksLikeUrl(url_->text())) {
        debounce_.start();
    }
}

void AddDialog::probe() {
    // This counter value identifies the probe; onUrlChanged and any later probe move the counter
    // on.
    const int number = ++probeCounter_;
    probing_ = true;
    probeError_.reset();
    refresh();
    const std::optional<QString> fileName =
        urlIsInitial() ? config_.fileName : std::optional<QString>();
    QPointer<AddDialog> self(this);
    api::probeUrl(trimmedUrl(), headers(), fileName)
        .then(replyContext(), [self, number](const ApiResult<UrlInfo>& result) {
            // The reply is dropped if the dialog is gone or closed, or if the text has changed
            // since the probe started.
            if (!self || self->closed_ || self->probeCounter_ != number) {
                return;
            }
            if (result) {
                self->info_ = *result;
                self->variant_.reset();
                if (!result->variants.empty()) {
                    // The first variant is chosen by default.
                    self->variant_ = result->variants.front();
                }
                self->variantInfo_.reset();
                // offer rather than fill: a name or folder the person has changed stays as it is.
                self->offerName(qstr(result->file_name));
                self->offerFolder(qstr(result->save_dir));
            } else {
                // A failed probe shows its error together with the name and folder fields, so the
                // link can still be added.
                self->probeError_ = errorText(result.error());
            }
            self->probing_ = false;
            self->rebuildInfo();
            self->rebuildQuality();
            self->refresh();
        });
}

void AddDialog::chooseVariant(const StreamVariant& variant) {
    if (!info_) {
        return;
    }
    const int number = ++qualityCounter_;
    variant_ = variant;
    variantInfo_.reset();
    // For ytdlp links the quality only sets the extension: a URL ending in the mp3 marker gives
    // mp3, a variant with no height gives m4a, and any height gives mp4.
    if (info_->kind == DownloadKind::ytdlp) {
        const QString link = qstr(variant.url);
        if (link.endsWith(QStringLiteral("#quillmar=mp3"))) {
            setExtension(QStringLiteral("mp3"));
        } else if (!variant.height) {
            setExtension(QStringLiteral("m4a"));
        } else {
            setExtension(QStringLiteral("mp4"));
        }
    } else if (!info_->variants.empty() && !(variant == info_->variants.front())) {
        QPointer<AddDialog> self(this);
        const QString link = qstr(variant.url);
        // Headers are chosen for the variant's own host, so the browser's cookies do not go to
        // another host.
        api::probeUrl(link, headersFor(link), std::nullopt)
            .then(replyContext(), [self, number](const ApiResult<UrlInfo>& result) {
                // A failed probe of a quality is silent: the main result's chips stay.
                if (!self || self->closed_ || self->qualityCounter_ != number || !result) {
                    return;
                }
                self->variantInfo_ = *result;
                self->rebuildInfo();
                self->refresh();
            });
    }
    // Rebuilds at once with the details already known; the quality probe's reply rebuilds again
    // when it arrives.
    rebuildInfo();
    syncQuality();
    refresh();
}

void AddDialog::setExtension(const QString& extension) {
    const QString renamed = withExtension(name_->text(), extension);
    if (renamed.isEmpty()) {
        return;
    }
    // A name the person typed stays theirs with its new extension.
    if (filledName_ && name_->text() == *filledName_) {
        fillName(renamed);
    } else {
        name_->setText(renamed);
    }
}

void AddDialog::fillName(const QString& name) {
    name_->setText(name);
    filledName_ = name;
}

void AddDialog::fillFolder(const QString& folder) {
    folder_->setText(folder);
    filledFolder_ = folder;
}

// A probe's answer fills only what the person has not made their own: an empty field, or one
// still holding what the dialog put in.
void AddDialog::offerName(const QString& name) {
    if (name_->text().isEmpty() || (filledName_ && name_->text() == *filledName_)) {
        fillName(name);
    }
}

void AddDialog::offerFolder(const QString& folder) {
    if (folder_->text().isEmpty() || (filledFolder_ && folder_->text() == *filledFolder_)) {
        fillFolder(folder);
    }
}

// Without this, a name from the last link's probe would be saved under a link whose probe failed,
// while the dialog says the name will come from that link. A field the person changed since is
// theirs and stays.
void AddDialog::dropFilledFields() {
    if (filledName_ && name_->text() == *filledName_) {
        name_->clear();
    }
    if (filledFolder_ && folder_->text() == *filledFolder_) {
        folder_->clear();
    }
    filledName_.reset();
    filledFolder_.reset();
    // The browser's name belongs to its own link, and comes back with it.
    if (config_.fileName && urlIsInitial() && name_->text().isEmpty()) {
        fillName(*config_.fileName);
    }
}

void AddDialog::add(StartMode mode) {
    if (adding_) {
        return;
    }
    // The chosen quality's URL when there is one, otherwise the typed link.
    const QString link = variant_ ? qstr(variant_->url) : trimmedUrl();
    const QString name = name_->text().trimmed();
    const QString folder = typedFolder(folder_->text());
    // Without a probe result, as after a failed check, the link is added as a plain file.
    const DownloadKind kind = info_ ? info_->kind : DownloadKind::file;
    const std::vector<HttpHeader> headers = headersFor(link);
    // adding_ disables the buttons through canAdd and makes add return early, so a second press
    // cannot add the link twice.
    adding_ = true;
    addError_.reset();
    // The add looks at the folder: one on a disk that stopped answering must not freeze the
    // window, and the person is told what it waits for.
    addWait_.start();
    refresh();
    using Added = ApiResult<std::int64_t>;
    offThread<Added>(
        this,
        [=]() -> Added {
            return api::addDownload(link, name.isEmpty() ? std::nullopt : std::optional(name),
                                    folder.isEmpty() ? std::nullopt : std::optional(folder), mode,
                                    kind, headers);
        },
        [this](Added added) {
            // Cleared before the closed_ check, so the timer and the notice are reset in either
            // case.
            adding_ = false;
            addWait_.stop();
            waitNotice_->hide();
            if (closed_) {
                return;
            }
            if (added) {
                // accepted reaches the caller through finished.
                reply_ = IncomingReply::accepted;
                accept();
                return;
            }
            // The error stays on screen and the buttons come back, so the person can change the
            // name or folder and try again.
            addError_ = errorText(added.error());
            refresh();
        });
}

void AddDialog::browse() {
    // The picker answers later; the QPointer keeps its callback away from a deleted field.
    QPointer<QLineEdit> field = folder_;
    openFolderPicker(this, QStringLiteral("Save here"), folder_->text().trimmed(),
                     [field](const QString& folder) {
                         if (field) {
                             field->setText(folder);
                         }
                     });
}

void AddDialog::installTools() {
    toolsError_.reset();
    toolsProgress_ = ToolInstallProgress{};
    // Any earlier install's subscription is cancelled, so only one install reports into the
    // dialog.
    tools_.cancel();
    QPointer<AddDialog> self(this);
    tools_ = api::installVideoTools().listen(
        this,
        [self](const ToolInstallProgress& item) {
            if (!self || self->closed_) {
                return;
            }
            if (item.done) {
                self->toolsProgress_.reset();
                self->toolsError_ = qstr(item.error);
                self->rebuildTools();
                self->refresh();
                // An install that finished without error probes the link again, so the new result
                // no longer asks for tools.
                if (!item.error) {
                    self->probe();
                }
                return;
            }
            self->toolsProgress_ = item;
            self->rebuildTools();
        },
        [self](const ApiError& error) {
            if (!self || self->closed_) {
                return;
            }
            self->toolsProgress_.reset();
            self->toolsError_ = errorText(error);
            self->rebuildTools();
            self->refresh();
        });
    rebuildTools();
    refresh();
}

void AddDialog::refresh() {
    checking_->setVisible(probing_);

    const std::optional<DownloadItem> same = duplicate();
    duplicateRow_->setVisible(same.has_value());
    if (same) {
        duplicateText_->setText(duplicateNotice(*same));
    }

    probeErrorLabel_->setVisible(probeError_.has_value());
    if (probeError_) {
        probeErrorLabel_->setText(QStringLiteral("Could not check the link: ") + *probeError_ +
                                  QStringLiteral("\nYou can still add it; the name will come "
                                                 "from the URL."));
    }

    // Shown exactly while the browser's headers are being sent.
    browserRow_->setVisible(!headers().empty());

    const bool needsTools = info_ && info_->needs_tools;
    // The tools card is built the first time a result needs tools.
    if (needsTools && toolsCard_->layout()->count() == 0) {
        rebuildTools();
    }
    toolsCard_->setVisible(needsTools);
    infoChips_->setVisible(info_ && !needsTools);
    qualityBox_->setVisible(qualityBox_->layout()->count() > 0);
    // The name and folder fields appear once a probe has answered without needing tools, or has
    // failed; they stay hidden before the first answer.
    fieldsBox_->setVisible((info_ && !needsTools) || probeError_.has_value());

    addErrorLabel_->setVisible(addError_.has_value());
    addErrorLabel_->setText(addError_.value_or(QString()));

    // Offered only for a browser request whose link has not been changed.
    browserButton_->setVisible(config_.browserCanDownload && urlIsInitial());
    const bool enabled = canAdd();
    laterButton_->setEnabled(enabled);
    startButton_->setEnabled(enabled);
}

// ---- opening -----------------------------------------------------------------------------------

void showAddDialog(QWidget* context, DownloadsController& controller, AddDialogOptions options,
                   std::function<void(IncomingReply reply)> done) {
    showAddDialogWith(context, &controller, std::move(options), std::move(done));
}

void showAddDialogWith(QWidget* context, DownloadsController* controller, AddDialogOptions options,
                       std::function<void(IncomingReply reply)> done) {
    QPointer<QWidget> mounted(context);
    QString initial;
    if (options.url) {
        // A given link is used even when it is empty; only a missing one falls back to the
        // clipboard, and only when the clipboard holds a link.
        initial = *options.url;
    } else if (const QClipboard* clipboard = QGuiApplication::clipboard()) {
        const QString text = clipboard->text();
        if (looksLikeUrl(text)) {
            initial = text.trimmed();
        }
    }
    // The context widget may have been deleted by now.
    if (!mounted) {
        // Nobody was asked: a link from the browser stays with the browser.
        if (done) {
            done(IncomingReply::use_browser);
        }
        return;
    }
    AddDialogConfig config;
    config.initialUrl = initial;
    config.fileName = options.fileName;
    config.headers = std::move(options.headers);
    config.browserCanDownload = options.browserCanDownload;
    if (controller != nullptr) {
        // A copy of the list taken at opening, used for the duplicate notice.
        config.items = controller->items();
        const Schedule& schedule = controller->settings().schedule;
        if (schedule.enabled) {
            // The scheduler's start minute turns the later button into "Download at HH:MM".
            config.scheduled = schedule.start_minute;
        }
    }
    auto* dialog = new AddDialog(mounted, std::move(config));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Exactly one answer: the dialog's when it finishes; "no answer" when it is destroyed without
    // finishing (its window deleted under it). That one runs from the event loop, not from
    // inside the destruction, since the answer may open the next dialog.
    auto pending = std::make_shared<std::function<void(IncomingReply)>>(std::move(done));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, pending] {
        // std::exchange empties the shared function, so whichever of the two handlers runs first
        // gives the answer and the other finds nothing to call.
        if (auto answer = std::exchange(*pending, {})) {
            answer(dialog->reply());
        }
    });
    QObject::connect(dialog, &QObject::destroyed, qApp, [pending] {
        if (auto answer = std::exchange(*pending, {})) {
            QMetaObject::invokeMethod(
                qApp, [answer] { answer(IncomingReply::use_browser); }, Qt::QueuedConnection);
        }
    });
    dialog->open();
}

void showAddDialogFor(QWidget* context, DownloadsController* controller,
                      const AddDialogRequest& request, Navigator::AddDialogDone done) {
    AddDialogOptions options;
    options.url = request.url;
    options.fileName = request.fileName;
    options.headers = request.headers;
    options.browserCanDownload = request.browserCanDownload;
    showAddDialogWith(context, controller, std::move(options), std::move(done));
}

}  // namespace quillmar::ui
