/*
 * Builds the status-bar texts from a snapshot of the controller's state and lays them out in one
 * row. statusBarTexts turns a StatusBarState into the update notice, the middle activity summary
 * and the right-hand counts. The overload that takes a controller gathers that state from the
 * controller first. StatusBar::refresh shows those texts, hides the update parts when no update
 * exists, and calls shareWidth. shareWidth sets the right label's minimum width so the middle
 * label is shortened first when space runs short.
 */
#include "app/src/ui/status_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/toolbar.hpp"

namespace quillmar::ui {
namespace {

const QString separator = QStringLiteral("  ·  ");
constexpr int textPixels = 12;
// Always between the left part and the right one, so that a cut left part ends clear of it.
constexpr int partGap = 16;

void setInk(QWidget* widget, const QColor& colour) {
    // Compares first, so the palette is set and the widget repainted only when the colour actually
    // changes; refresh calls this on every update.
    if (widget->palette().color(QPalette::WindowText) != colour) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, colour);
        widget->setPalette(palette);
    }
}

}  // namespace

StatusBarCounts StatusBarCounts::of(const std::vector<DownloadItem>& items) {
    StatusBarCounts counts;
    counts.items = static_cast<int>(items.size());
    for (const DownloadItem& item : items) {
        // Items with any other status count toward items but toward neither downloading nor
        // queued; speed is summed over every item.
        counts.downloading += item.status == DownloadStatus::downloading ? 1 : 0;
        counts.queued += item.status == DownloadStatus::queued ? 1 : 0;
        counts.speed += item.speed;
    }
    return counts;
}

StatusBarTexts statusBarTexts(const StatusBarState& state, const QDateTime& now) {
    StatusBarTexts texts;
    if (state.update) {
        texts.update = QStringLiteral("Quillmar ") + qstr(state.update->version) +
                       QStringLiteral(" is available");
        texts.canDownloadUpdate = state.update->download_url.has_value();
    }

    const int downloading = state.counts.downloading;
    const int queued = state.counts.queued;
    const std::int64_t speed = state.counts.speed;
    // The same text as activitySummary.
    QString middle = downloading == 0 ? QStringLiteral("Idle")
                                      : QString::number(downloading) +
                                            QStringLiteral(" downloading · ") + formatSpeed(speed);
    if (queued > 0) {
        middle += separator + QString::number(queued) + QStringLiteral(" queued");
    }
    const Settings& settings = state.settings;
    if (settings.limit_speed) {
        middle += separator + QStringLiteral("limited to ") + formatSpeed(settings.speed_limit);
    }
    // The schedule part appears only when the schedule is enabled and a next run time is known.
    if (settings.schedule.enabled && state.nextRun) {
        middle += separator + QStringLiteral("schedule ") + formatNextRun(*state.nextRun, now);
    }
    if (state.whenDone != PowerAction::nothing) {
        middle += separator + QStringLiteral("then ") + powerActionLabel(state.whenDone).toLower();
    }
    texts.middle = middle;

    texts.right = QString::number(state.counts.items) + QStringLiteral(" items · ") +
                  QString::number(settings.max_connections) + QStringLiteral(" connections · ") +
                  QString::number(settings.max_parallel) + QStringLiteral(" at a time");
    return texts;
}

StatusBarTexts statusBarTexts(const DownloadsController& controller, const QDateTime& now) {
    StatusBarState state;
    // These counts come from the controller's own queries rather than from StatusBarCounts::of
    // over the items.
    state.counts = {static_cast<int>(controller.items().size()), controller.activeCount(),
                    controller.queuedCount(), controller.totalSpeed()};
    state.settings = controller.settings();
    state.update = controller.update();
    state.whenDone = controller.whenDone();
    state.nextRun = controller.nextScheduledRun(now);
    return statusBarTexts(state, now);
}

StatusBar::StatusBar(DownloadsController& controller, QWidget* parent)
    : QWidget(parent)
    , controller_(&controller)
    , updateIcon_(new QLabel(this))
    , updateText_(new QLabel(this))
    , download_(new QPushButton(QStringLiteral("Download"), this))
    , updateSeparator_(new QLabel(separator, this))
    , middle_(new ElidedLabel(this))
    , right_(new ElidedLabel(this)) {
    setObjectName(QStringLiteral("statusBar"));
    QFont small = font();
    small.setPixelSize(textPixels);
    // updateIcon_ is left out because it shows only a pixmap.
    for (QWidget* w : std::initializer_list<QWidget*>{updateText_, download_, updateSeparator_,
                                                      middle_, right_}) {
        w->setFont(small);
    }
    updateText_->setObjectName(QStringLiteral("statusUpdate"));
    middle_->setObjectName(QStringLiteral("statusMiddle"));
    right_->setObjectName(QStringLiteral("statusRight"));
    download_->setObjectName(QStringLiteral("compactTextButton"));
    download_->setCursor(Qt::PointingHandCursor);
    download_->setFocusPolicy(Qt::NoFocus);
    connect(download_, &QPushButton::clicked, this, [this] {
        if (controller_) {
            controller_->downloadUpdate();
        }
    });
    // Plain text, so characters in a version number or a count are never read as rich-text markup.
    middle_->setTextFormat(Qt::PlainText);
    right_->setTextFormat(Qt::PlainText);
    updateText_->setTextFormat(Qt::PlainText);
    updateSeparator_->setTextFormat(Qt::PlainText);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    // Spacing is zero, so the only gaps are the explicit 4 pixels after the icon and partGap;
    // shareWidth subtracts exactly these.
    row->setSpacing(0);
    row->addWidget(updateIcon_);
    row->addSpacing(4);
    row->addWidget(updateText_);
    row->addWidget(download_);
    row->addWidget(updateSeparator_);
    row->addWidget(middle_);
    row->addSpacing(partGap);
    // The stretch sits between the middle and right parts, so the right part stays against the
    // right edge.
    row->addStretch(1);
    row->addWidget(right_);
    refresh();
}

void StatusBar::refresh() {
    if (!controller_) {
        return;
    }
    const StatusBarTexts texts = statusBarTexts(*controller_);
    const ColorScheme s = Brand::scheme();

    const bool update = texts.update.has_value();
    updateIcon_->setVisible(update);
    updateText_->setVisible(update);
    updateSeparator_->setVisible(update);
    // Download shows only when there is an update and it has a download address.
    download_->setVisible(update && texts.canDownloadUpdate);
    if (update) {
        updateIcon_->setPixmap(
            Brand::icon(QString::fromLatin1(icons::announcement), s.primary, 14).pixmap(14, 14));
        updateText_->setText(*texts.update);
        setInk(updateText_, s.primary);
    }
    setInk(updateSeparator_, s.onSurfaceVariant);
    setInk(middle_, s.onSurfaceVariant);
    setInk(right_, s.onSurfaceVariant);
    middle_->setText(texts.middle);
    right_->setText(texts.right);
    // Runs after the texts are set, because the right label's minimum width depends on its current
    // text.
    shareWidth();
}

void StatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    shareWidth();
}

void StatusBar::shareWidth() {
    // Removes the layout margins from the contents width: with the 12-pixel side margins, an
    // 800-pixel-wide bar starts with 776.
    int room = contentsRect().width() - layout()->contentsMargins().left() -
               layout()->contentsMargins().right();
    for (QWidget* part :
         std::initializer_list<QWidget*>{updateIcon_, updateText_, download_, updateSeparator_}) {
        if (!part->isHidden()) {
            room -= part->sizeHint().width();
        }
    }
    // Matches the 4-pixel spacing added after the icon in the constructor, which exists only when
    // the icon is visible.
    if (!updateIcon_->isHidden()) {
        room -= 4;  // the spacing after the icon
    }
    room -= partGap;
    // The right label asks for its full text width plus one pixel, capped at the room left and
    // never below 0. Example: with 300 pixels of room and a 200-pixel text it gets 200 and the
    // middle label takes the shortening. With 150 pixels of room it gets 150 and its own text is
    // cut.
    const int least =
        std::max(0, std::min(right_->fontMetrics().horizontalAdvance(right_->text()) + 1, room));
    if (right_->minimumWidth() != least) {
        right_->setMinimumWidth(least);
    }
}

bool StatusBar::middleWhole() const {
    return middle_->showsWhole();
}

bool StatusBar::rightWhole() const {
    return right_->showsWhole();
}

// Joins the texts in the order they appear, with a space before the button's text.
QString StatusBar::leftText() const {
    QString text;
    if (!updateText_->isHidden()) {
        text += updateText_->text();
        if (!download_->isHidden()) {
            text += QLatin1Char(' ') + download_->text();
        }
        text += updateSeparator_->text();
    }
    return text + middle_->text();
}

QString StatusBar::rightText() const {
    return right_->text();
}

}  // namespace quillmar::ui
