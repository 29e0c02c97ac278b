/*
 * Builds the when-done countdown dialog and the texts it shows. The dialog starts with left_ equal
 * to the action's length in seconds. Each timer tick takes one second off and refreshes the line
 * and the bar, and the tick that would reach zero accepts the dialog instead. done stops the timer
 * on every way out: accept, reject or Escape.
 */
#include "app/src/power/power_countdown_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

// A fine bar range, so that left/total maps onto the bar without rounding to whole percent: 19 of
// 20 seconds left gives 950.
constexpr int barSteps = 1000;

// The power symbol: an open ring with a bar through its gap.
QPixmap powerIcon(const QColor& color) {
    // Drawn at 64 by 64 device pixels and marked as ratio 2, so it shows at 32 logical pixels and
    // stays sharp on screens with a ratio of up to 2.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 6, Qt::SolidLine, Qt::RoundCap));
    // The arc starts at 120 degrees and runs 300, leaving a 60-degree gap centred at the top,
    // where the line from y 8 to y 32 stands.
    painter.drawArc(QRectF(12, 14, 40, 40), 120 * 16, 300 * 16);
    painter.drawLine(QPointF(32, 8), QPointF(32, 32));
    painter.end();
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

}  // namespace

QString powerActionLabel(PowerAction action) {
    switch (action) {
        case PowerAction::nothing:
            return QStringLiteral("Do nothing");
        case PowerAction::exit_app:
            return QStringLiteral("Exit Quillmar");
        case PowerAction::sleep:
            return QStringLiteral("Sleep");
        case PowerAction::shut_down:
            return QStringLiteral("Shut down");
    }
    // A value outside the enum gets an empty text.
    return {};
}

QString powerActionDoing(PowerAction action) {
    switch (action) {
        case PowerAction::nothing:
            return {};
        case PowerAction::exit_app:
            return QStringLiteral("Quillmar will exit");
        case PowerAction::sleep:
            return QStringLiteral("The computer will go to sleep");
        case PowerAction::shut_down:
            return QStringLiteral("The computer will shut down");
    }
    return {};
}

int countdownSeconds(PowerAction action) {
    // Every action but exit, nothing included, gets 120.
    return action == PowerAction::exit_app ? 20 : 120;
}

QString countdownLine(PowerAction action, int left) {
    // "seconds" also for one second left.
    return powerActionDoing(action) + QStringLiteral(" in ") + QString::number(left) +
           QStringLiteral(" seconds.");
}

PowerCountdownDialog::PowerCountdownDialog(PowerAction action, QWidget* parent,
                                           std::chrono::milliseconds tick)
    : QDialog(dialogParent(parent))
    , action_(action)
    , total_(countdownSeconds(action))
    , left_(total_) {
    setModal(true);
    setWindowTitle(QStringLiteral("Quillmar"));

    auto* icon = new QLabel(this);
    icon->setPixmap(powerIcon(palette().color(QPalette::Highlight)));
    auto* title = new QLabel(QStringLiteral("All downloads are finished"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setBold(true);
    title->setFont(titleFont);
    auto* head = new QHBoxLayout;
    head->addWidget(icon);
    head->addWidget(title, 1);

    line_ = new QLabel(this);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, barSteps);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);  // the thin bar of the rest of the program

    cancel_ = dialogButton(QStringLiteral("Cancel"), this);
    now_ = dialogButton(powerActionLabel(action) + QStringLiteral(" now"), this, true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(now_, &QPushButton::clicked, this, &QDialog::accept);
    answerReturn(this, now_);
    // The filled button is the one Return presses: it holds the focus when the dialog opens,
    // not "Cancel" before it in the row.
    now_->setFocus();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(now_);

    // The margins of the other dialogs (dialogFrame), without their fixed size.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    layout->addLayout(head);
    layout->addWidget(line_);
    layout->addWidget(bar_);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    // The first line and a full bar are set before the first tick.
    refresh();
    timer_.setInterval(tick);
    connect(&timer_, &QTimer::timeout, this, &PowerCountdownDialog::onTick);
    timer_.start();
}

QString PowerCountdownDialog::line() const {
    return countdownLine(action_, left_);
}

double PowerCountdownDialog::progress() const {
    // The fraction of the count left: 1.0 at the start and 1/total at the last second shown; it
    // never reaches 0, because the last tick accepts the dialog instead.
    return static_cast<double>(left_) / total_;
}

void PowerCountdownDialog::onTick() {
    // A second is taken off while more than one is left: with 20 seconds the line goes from 20
    // down to 1, and the twentieth tick accepts the dialog.
    if (left_ > 1) {
        --left_;
        refresh();
        return;
    }
    timer_.stop();
    accept();
}

void PowerCountdownDialog::refresh() {
    line_->setText(line());
    // Truncated to an integer: 1 second of 120 left gives 8.
    bar_->setValue(static_cast<int>(progress() * barSteps));
}

void PowerCountdownDialog::done(int result) {
    // Every close goes through done, so the timer never fires into a closed dialog.
    timer_.stop();
    QDialog::done(result);
}

}  // namespace quillmar::ui
