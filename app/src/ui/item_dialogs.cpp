/*
 * Builds the dialogs that act on downloads already in the list. Rename and change address share
 * one TextDialog, opened without blocking by openTextDialog, whose callback calls the controller
 * only if the controller still exists and the trimmed answer differs from the current value.
 * chooseMoveFolder keeps only the idle items and hands them to a folder picker. ChecksumDialog
 * asks the engine for a digest of the chosen kind: each new request bumps a generation counter so
 * that stale replies are dropped, and refresh redraws every part of the dialog from its busy,
 * digest and error state and the comparison field.
 */
#include "app/src/ui/item_dialogs.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/src/api/engine_calls.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

// ---- text dialog -------------------------------------------------------------------------------

TextSelection initialSelection(const QString& text, bool selectStem) {
    // The last dot decides the stem: for "report.tar.gz" it sits at index 10, giving {0, 10}, so
    // "report.tar" is selected.
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    // dot >= 1 skips a leading dot and the no-dot case (-1), so ".bashrc" and "README" select the
    // whole text, as does any text when selectStem is false.
    if (selectStem && dot >= 1) {
        return {0, static_cast<int>(dot)};
    }
    return {0, static_cast<int>(text.size())};
}

TextDialog::TextDialog(QWidget* parent, const QString& initialText, const QString& label,
                       const QString& title, TextDialogOptions options)
    : QDialog(dialogParent(parent)), options_(std::move(options)) {
    setWindowTitle(title);
    setModal(true);
    auto* body = new QWidget(this);
    body->setFixedWidth(520);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    // The hint line exists only when the options carry one; otherwise the field is the first row.
    if (options_.hint) {
        auto* hint = mutedLabel(*options_.hint, body);
        hint->setObjectName(QStringLiteral("hint"));
        column->addWidget(hint);
    }
    column->addWidget(labelledField(label, &field_, body));
    field_->setObjectName(QStringLiteral("textField"));
    field_->setText(initialText);
    // The selection is applied after the text is set, because it indexes into that text.
    const TextSelection selection = initialSelection(initialText, options_.selectStem);
    field_->setSelection(selection.start, selection.length);
    error_ = errorLabel(body);
    error_->setObjectName(QStringLiteral("textError"));
    // Hidden at the start, so errorText reports nothing until a submit fails.
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* confirm = dialogButton(options_.action, this, true);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    connect(confirm, &QPushButton::clicked, this, &TextDialog::submit);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    dialogFrame(this, body, buttons);
    // Return goes to the confirm button, so it reaches submit and its checks just as a click does.
    answerReturn(this, confirm);
    field_->setFocus();
}

QString TextDialog::errorText() const {
    // Reads the visibility rather than the text: after a successful submit the label keeps its old
    // message but is hidden, and that counts as no error.
    return error_->isHidden() ? QString() : error_->text();
}

void TextDialog::submit() {
    // Trimming means a field holding only spaces counts as empty, and the stored answer never has
    // surrounding spaces.
    const QString text = field_->text().trimmed();
    std::optional<QString> error;
    if (text.isEmpty()) {
        error = QStringLiteral("Cannot be empty");
    } else if (options_.validate) {
        error = options_.validate(text);
    }
    if (error) {
        // Stays until the next submit: editing alone does not clear it.
        error_->setText(*error);
        error_->show();
        return;
    }
    error_->hide();
    // The answer is stored before accept, because accept emits finished and the finished handler
    // reads it at that moment.
    answer_ = text;
    accept();
}

namespace {

// Opens a text dialog without a nested loop; `done` gets the answer when it closes.
TextDialog* openTextDialog(QWidget* parent, const QString& initialText, const QString& label,
                           const QString& title, TextDialogOptions options,
                           std::function<void(const std::optional<QString>&)> done) {
    auto* dialog = new TextDialog(parent, initialText, label, title, std::move(options));
    // The dialog deletes itself once closed, so the caller never owns it; the returned pointer is
    // valid only while the dialog is open.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Connected with the dialog as context so the handler cannot run after the dialog is gone; it
    // runs for accept and reject alike, and on reject answer() is empty.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, done = std::move(done)] { done(dialog->answer()); });
    // open() returns at once, so this function returns while the dialog is still showing.
    dialog->open();
    return dialog;
}

}  // namespace

void showRenameDialog(QWidget* parent, DownloadsController& controller, const DownloadItem& item) {
    TextDialogOptions options;
    options.action = QStringLiteral("Rename");
    options.selectStem = true;
    // The controller may be destroyed while the dialog is open; the guard turns the answer into a
    // no-op in that case.
    QPointer<DownloadsController> owner(&controller);
    openTextDialog(parent, qstr(item.file_name), QStringLiteral("File name"),
                   QStringLiteral("Rename"), std::move(options),
                   [owner, item](const std::optional<QString>& name) {
                       // An unchanged name makes no call: renaming "a.txt" and confirming "a.txt"
                       // does nothing.
                       if (owner && name && *name != qstr(item.file_name)) {
                           owner->rename(item, *name);
                       }
                   });
}

void showChangeUrlDialog(QWidget* parent, DownloadsController& controller,
                         const DownloadItem& item) {
    TextDialogOptions options;
    options.hint = QStringLiteral(
        "Use this when the link expired or stopped working. Copy a fresh link to the same file "
        "from the website; the download resumes where it stopped if the file is the same.");
    // Runs only on non-empty trimmed text; any text looksLikeUrl refuses keeps the dialog open
    // with this message.
    options.validate = [](const QString& text) -> std::optional<QString> {
        if (!looksLikeUrl(text)) {
            return QStringLiteral("Not an http(s) link");
        }
        return std::nullopt;
    };
    QPointer<DownloadsController> owner(&controller);
    openTextDialog(parent, qstr(item.url), QStringLiteral("New URL"),
                   QStringLiteral("Change download address"), std::move(options),
                   [owner, item](const std::optional<QString>& url) {
                       // As with rename, confirming the same address makes no call.
                       if (owner && url && *url != qstr(item.url)) {
                           owner->setUrl(item, *url);
                       }
                   });
}

// ---- move --------------------------------------------------------------------------------------

void chooseMoveFolder(QWidget* parent, DownloadsController& controller,
                      const std::vector<DownloadItem>& items) {
    // Keeps the idle items in their original order; busy ones are dropped without notice.
    std::vector<DownloadItem> idle;
    for (const DownloadItem& item : items) {
        if (DownloadsController::isIdle(item)) {
            idle.push_back(item);
        }
    }
    // No idle item means no picker at all.
    if (idle.empty()) {
        return;
    }
    QPointer<DownloadsController> owner(&controller);
    // The picker starts in the first idle item's folder, even when the items come from different
    // folders.
    const QString start = qstr(idle.front().save_dir);
    openFolderPicker(parent, QStringLiteral("Move here"), start,
                     [owner, idle = std::move(idle)](const QString& folder) {
                         if (owner) {
                             owner->move(idle, folder);
                         }
                     });
}

// ---- checksum ----------------------------------------------------------------------------------

ChecksumDialog::ChecksumDialog(QWidget* parent, const DownloadItem& item)
    : QDialog(dialogParent(parent)), id_(item.id) {
    setWindowTitle(QStringLiteral("Checksum of ") + qstr(item.file_name));
    setModal(true);
    auto* body = new QWidget(this);
    body->setFixedWidth(560);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    kinds_ = new QButtonGroup(this);
    kinds_->setExclusive(true);
    const std::pair<ChecksumKind, const char*> choices[] = {{ChecksumKind::md5, "MD5"},
                                                            {ChecksumKind::sha1, "SHA-1"},
                                                            {ChecksumKind::sha256, "SHA-256"}};
    for (const auto& [kind, text] : choices) {
        auto* segment = choiceChip(QString::fromLatin1(text), body);
        segment->setObjectName(QStringLiteral("kind_") + QString::fromLatin1(text));
        // Each button's id is its ChecksumKind cast to int, so idClicked maps back to a kind and
        // refresh finds the button by kind_.
        kinds_->addButton(segment, static_cast<int>(kind));
        segments->addWidget(segment);
    }
    segments->addStretch(1);
    connect(kinds_, &QButtonGroup::idClicked, this,
            [this](int id) { choose(static_cast<ChecksumKind>(id)); });
    column->addLayout(segments);

    progress_ = new QProgressBar(body);
    // A 0..0 range makes the bar an indeterminate busy indicator instead of a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    column->addWidget(progress_);
    errorLabel_ = errorLabel(body);
    errorLabel_->setObjectName(QStringLiteral("checksumError"));
    column->addWidget(errorLabel_);
    digestRow_ = new QWidget(body);
    {
        auto* row = new QHBoxLayout(digestRow_);
        row->setContentsMargins(0, 0, 0, 0);
        digestLabel_ = new QLabel(digestRow_);
        digestLabel_->setObjectName(QStringLiteral("digest"));
        digestLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        digestLabel_->setWordWrap(true);
        digestLabel_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto* copy = new QToolButton(digestRow_);
        copy->setObjectName(QStringLiteral("copyButton"));
        copy->setToolTip(QStringLiteral("Copy"));
        setThemedIcon(copy, QStringLiteral("content_copy"));
        copy->setAutoRaise(true);
        // Copies only when a digest exists; while busy or after an error the button does nothing.
        connect(copy, &QToolButton::clicked, this, [this] {
            if (digest_) {
                QApplication::clipboard()->setText(*digest_);
            }
        });
        row->addWidget(digestLabel_, 1);
        row->addWidget(copy);
    }
    column->addWidget(digestRow_);

    column->addWidget(labelledField(
        QStringLiteral("Compare with (paste the checksum from the website)"), &compare_, body));
    compare_->setObjectName(QStringLiteral("compareField"));
    // The trailing icon starts empty; refresh sets and shows it only when there is something to
    // compare.
    matchIcon_ = compare_->addAction(QIcon(), QLineEdit::TrailingPosition);
    matchLine_ = new QLabel(body);
    matchLine_->setObjectName(QStringLiteral("matchLine"));
    column->addWidget(matchLine_);
    connect(compare_, &QLineEdit::textChanged, this, &ChecksumDialog::onExpected);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = dialogButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    // Return in the comparison field, as anywhere else in the dialog, presses its one action;
    // on a kind's button it picks that kind, as Space does.
    answerReturn(this, close);
    dialogFrame(this, body, buttons);

    // The first computation starts at once, for the default kind (SHA-256).
    compute();
    // The match line and its icon are drawn in the theme's colours.
    Brand::followTheme(matchLine_, [this] { refresh(); });
}

void ChecksumDialog::done(int result) {
    // closed_ is set before the base class closes the dialog, so a reply that arrives after this
    // point is dropped even while the object still exists.
    closed_ = true;
    QDialog::done(result);
}

void ChecksumDialog::choose(ChecksumKind kind) {
    // Recomputes even when the kind is unchanged, so clicking the segment that is already checked
    // starts a fresh computation.
    kind_ = kind;
    compute();
}

void ChecksumDialog::compute() {
    // Each request takes a new generation; a reply is used only if no later request has been made
    // since.
    const int generation = ++generation_;
    busy_ = true;
    // The old digest and error are cleared before the request, so the match line hides while busy
    // and an outdated result is never compared.
    digest_.reset();
    error_.reset();
    refresh();
    QPointer<ChecksumDialog> self(this);
    api::fileChecksum(id_, kind_)
        .then(replyContext(), [self, generation](const ApiResult<QString>& result) {
            // Overtaken by a later computation, or closed: the result is dropped.
            if (!self || self->closed_ || self->generation_ != generation) {
                return;
            }
            // On success the digest is stored; on failure the error's text is stored instead.
            if (result) {
                self->digest_ = *result;
            } else {
                self->error_ = errorText(result.error());
            }
            self->busy_ = false;
            self->refresh();
        });
}

void ChecksumDialog::onExpected(const QString& text) {
    // The trimmed length picks the kind: 32 characters mean MD5, 40 SHA-1 and 64 SHA-256; any
    // other length keeps the current kind.
    const qsizetype length = text.trimmed().size();
    std::optional<ChecksumKind> picked;
    if (length == 32) {
        picked = ChecksumKind::md5;
    } else if (length == 40) {
        picked = ChecksumKind::sha1;
    } else if (length == 64) {
        picked = ChecksumKind::sha256;
    }
    // A length that points to another kind recomputes (pasting 64 characters while MD5 is chosen
    // switches to SHA-256); otherwise only the comparison is redrawn.
    if (picked && *picked != kind_) {
        choose(*picked);
        return;
    }
    refresh();
}

QString ChecksumDialog::matchText() const {
    return matchLine_->isHidden() ? QString() : matchLine_->text();
}

void ChecksumDialog::refresh() {
    // Checks the button of kind_, so a kind picked by onExpected also shows as selected.
    kinds_->button(static_cast<int>(kind_))->setChecked(true);
    progress_->setVisible(busy_);
    // The error and the digest are shown only when not busy, and the digest row stays hidden
    // whenever there is an error.
    errorLabel_->setVisible(!busy_ && error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    digestRow_->setVisible(!busy_ && !error_ && digest_.has_value());
    digestLabel_->setText(digest_.value_or(QString()));

    // The pasted text is trimmed and lowercased, then compared exactly against the digest as the
    // engine returned it.
    const QString expected = compare_->text().trimmed().toLower();
    const ColorScheme scheme = Brand::scheme();
    // The verdict needs both a digest and a non-empty comparison text; otherwise the icon and the
    // line are both hidden.
    if (digest_ && !expected.isEmpty()) {
        const bool same = expected == *digest_;
        matchIcon_->setIcon(same ? Brand::icon(QStringLiteral("check_circle"), brand::done)
                                 : Brand::icon(QStringLiteral("cancel"), scheme.error));
        matchIcon_->setVisible(true);
        matchLine_->setText(
            same ? QStringLiteral("Matches: the file is intact.")
                 : QStringLiteral("Does not match: the file is damaged or different."));
        matchLine_->setStyleSheet(
            QStringLiteral("color: %1;").arg(same ? brand::done.name() : scheme.error.name()));
        matchLine_->show();
    } else {
        matchIcon_->setVisible(false);
        matchLine_->hide();
    }
}

void showChecksumDialog(QWidget* parent, const DownloadItem& item, std::function<void()> closed) {
    auto* dialog = new ChecksumDialog(parent, item);
    openWindowModal(dialog, std::move(closed));
}

}  // namespace quillmar::ui
