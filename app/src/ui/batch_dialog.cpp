/*
 * Builds the batch add dialog, which has a links field, a count line, a folder row and three
 * buttons. Each edit runs linksChanged, which stores the links picked out in found_ and calls
 * refresh. refresh also runs on every controller change and recounts the listed links and relabels
 * the buttons from the current schedule. Both add buttons call add, which picks the links out
 * again, hands them to addMany with the trimmed folder and closes the dialog. The controller is
 * held by a QPointer, so each use first checks it still exists.
 */
#include "app/src/ui/batch_dialog.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

// Zero found gives the prompt whatever alreadyListed is. Otherwise (1, 0) gives "1 link found" and
// (3, 1) gives "3 links found · 1 already in your list". A non-positive alreadyListed adds
// nothing.
QString batchCountText(int found, int alreadyListed) {
    if (found == 0) {
        return QStringLiteral("Paste links, one per line.");
    }
    QString text = QString::number(found) + QStringLiteral(" link");
    if (found != 1) {
        text += QLatin1Char('s');
    }
    text += QStringLiteral(" found");
    if (alreadyListed > 0) {
        text += QStringLiteral(" · ") + QString::number(alreadyListed) +
                QStringLiteral(" already in your list");
    }
    return text;
}

BatchDialog::BatchDialog(QWidget* parent, DownloadsController& controller,
                         const QString& initialText)
    : QDialog(dialogParent(parent)), controller_(&controller) {
    setWindowTitle(QStringLiteral("Add multiple links"));
    setModal(true);
    auto* body = new QWidget(this);
    // 620 wide, less on a screen narrower than that with the dialog's margins and a frame.
    constexpr int bodyWidth = 620;
    constexpr int aroundBody = 24 + 24 + 16;
    // The parent's screen is used when there is a parent, so the width fits the screen the dialog
    // opens over.
    const QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : this->screen();
    const int room =
        screen != nullptr ? screen->availableGeometry().width() - aroundBody : bodyWidth;
    // Room is the available width less 64. Example: 800 gives 736, clamped to 620; 500 gives 436;
    // 300 gives 236, raised to 320. With no screen, room is 620.
    body->setFixedWidth(qBound(320, room, bodyWidth));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* label = new QLabel(QStringLiteral("Links"), body);
    column->addWidget(label);
    links_ = new QPlainTextEdit(body);
    links_->setObjectName(QStringLiteral("linksField"));
    links_->setPlaceholderText(
        QStringLiteral("https://example.com/part1.zip\nhttps://example.com/part2.zip"));
    QFont small = links_->font();
    small.setPixelSize(13);
    links_->setFont(small);
    links_->setTabChangesFocus(true);
    // At least 8 and at most 14 lines; beyond that the field scrolls.
    const int line = QFontMetrics(small).lineSpacing();
    // Both frame edges and both document margins, so eight whole lines fit. Example: a line
    // spacing of 16 gives 128 plus frame, at most 224 plus frame.
    const int frame =
        2 * links_->frameWidth() + 2 * static_cast<int>(links_->document()->documentMargin());
    links_->setMinimumHeight(8 * line + frame);
    links_->setMaximumHeight(14 * line + frame);
    links_->setPlainText(initialText);
    label->setBuddy(links_);
    column->addWidget(links_);

    count_ = mutedLabel(QString(), body);
    count_->setObjectName(QStringLiteral("countLine"));
    column->addWidget(count_);

    // saveToRow fills folder_ and browseButton through their addresses; both must be set before
    // the connect below.
    QPushButton* browseButton = nullptr;
    column->addLayout(
        saveToRow(&folder_, &browseButton, QStringLiteral("Default folders from settings"), body));
    connect(browseButton, &QPushButton::clicked, this, &BatchDialog::browse);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    later_ = dialogButton(QString(), this);
    later_->setObjectName(QStringLiteral("laterButton"));
    // The mode is read from the settings at click time: scheduled while the schedule is on, else
    // paused.
    connect(later_, &QPushButton::clicked, this, [this] {
        const bool scheduled = controller_ && controller_->settings().schedule.enabled;
        add(scheduled ? StartMode::scheduled : StartMode::paused);
    });
    start_ = dialogButton(QStringLiteral("Start"), this, true);
    start_->setObjectName(QStringLiteral("startButton"));
    connect(start_, &QPushButton::clicked, this, [this] { add(StartMode::now); });
    buttons->addWidget(cancel);
    buttons->addWidget(later_);
    buttons->addWidget(start_);

    dialogFrame(this, body, buttons);
    answerReturn(this, start_);

    // Connected only once every widget that refresh touches exists. The initial text is handled by
    // the explicit linksChanged call below.
    connect(links_, &QPlainTextEdit::textChanged, this, &BatchDialog::linksChanged);
    // The count of listed links and the schedule follow the engine while the dialog is open.
    connect(&controller, &DownloadsController::changed, this, &BatchDialog::refresh);
    links_->setFocus();
    linksChanged();
}

QStringList BatchDialog::urls() const {
    return extractUrls(links_->toPlainText());
}

void BatchDialog::linksChanged() {
    found_ = urls();
    refresh();
}

// Without a controller, listed is 0 and a default Schedule is used. Both add buttons are disabled
// at zero links. Start reads "Start 3 downloads" from two links up.
void BatchDialog::refresh() {
    int listed = 0;
    if (controller_) {
        for (const QString& url : found_) {
            listed += controller_->isListed(url) ? 1 : 0;
        }
    }
    const auto count = static_cast<int>(found_.size());
    count_->setText(batchCountText(count, listed));

    const Schedule schedule = controller_ ? controller_->settings().schedule : Schedule{};
    later_->setText(schedule.enabled
                        ? QStringLiteral("Download at ") + formatMinute(schedule.start_minute)
                        : QStringLiteral("Download later"));
    later_->setEnabled(count > 0);
    start_->setText(count >= 2 ? QStringLiteral("Start %1 downloads").arg(count)
                               : QStringLiteral("Start"));
    start_->setEnabled(count > 0);
}

// Links are picked out again here instead of reusing found_. An empty folder is passed as nullopt.
// The dialog is accepted even when the controller is gone or there are no links.
void BatchDialog::add(StartMode mode) {
    const QString folder = folder_->text().trimmed();
    const QStringList links = urls();
    if (controller_ && !links.isEmpty()) {
        controller_->addMany(links, mode,
                             folder.isEmpty() ? std::nullopt : std::optional<QString>(folder));
    }
    accept();
}

// The callback checks the QPointer, so it writes nothing if the line edit no longer exists when
// the picker answers.
void BatchDialog::browse() {
    QPointer<QLineEdit> field = folder_;
    openFolderPicker(this, QStringLiteral("Save here"), folder_->text().trimmed(),
                     [field](const QString& folder) {
                         if (field) {
                             field->setText(folder);
                         }
                     });
}

// Returns at once. The dialog is made on the heap and handed to openWindowModal together with
// closed.
void showBatchDialog(QWidget* parent, DownloadsController& controller, const QString& initialText,
                     std::function<void()> closed) {
    auto* dialog = new BatchDialog(parent, controller, initialText);
    openWindowModal(dialog, std::move(closed));
}

}  // namespace quillmar::ui
