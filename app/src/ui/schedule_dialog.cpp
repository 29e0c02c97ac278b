/*
 * Builds the "Scheduler" dialog and the two texts it shows. The dialog edits a private copy `s_`
 * of the controller's schedule. Every widget edit goes through `setSchedule`, which ignores an
 * unchanged value and otherwise calls `refresh` to redraw every widget from `s_`. Nothing reaches
 * the controller until `save` or `startNow` passes `s_` to `updateSchedule`. The controller's
 * `changed` signal also runs `refresh`, so the scheduled count and the "Start now" button follow
 * the download list while the dialog is open.
 */
#include "app/src/ui/schedule_dialog.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

// Entry i labels the chip that owns bit `1u << i` of `days`, so bit 0 is shown as "M" with the
// tooltip "Monday", and bit 6 as Sunday.
constexpr const char* dayLetters[] = {"M", "T", "W", "T", "F", "S", "S"};
constexpr const char* dayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};

struct WhenDoneChoice {
    PowerAction action;
    const char* label;
};
// The combo box lists these in this order, with each action stored as an int in the item data;
// `refresh` finds the current entry by that data, not by position.
constexpr WhenDoneChoice whenDoneChoices[] = {{PowerAction::nothing, "Do nothing"},
                                              {PowerAction::exit_app, "Exit Quillmar"},
                                              {PowerAction::sleep, "Sleep"},
                                              {PowerAction::shut_down, "Shut down"}};

// The button starts with no text; `refresh` sets it to the formatted start or stop minute.
QPushButton* timeButton(QWidget* parent) {
    auto* button = dialogButton(QString(), parent);
    setThemedIcon(button, QStringLiteral("schedule"));
    return button;
}

}  // namespace

// Any count of zero or less gives the hint. For example, 1 gives "1 download is scheduled." and 3
// gives "3 downloads are scheduled.".
QString scheduledCountText(int count) {
    if (count <= 0) {
        return QStringLiteral(
            "No downloads are scheduled yet. Use \"Download later\" in the Add dialog, or "
            "right-click a download and choose \"Add to schedule\".");
    }
    return QString::number(count) + QStringLiteral(" download") +
           (count == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) +
           QStringLiteral(" scheduled.");
}

// Gives "Off" both when the schedule is switched off and when `nextScheduledStart` finds no coming
// start; otherwise it gives "Next run: " followed by that start formatted relative to `now`.
QString scheduleSubtitle(const Schedule& schedule, const QDateTime& now) {
    if (!schedule.enabled) {
        return QStringLiteral("Off");
    }
    const auto next = nextScheduledStart(schedule.start_minute, schedule.days, now);
    if (!next) {
        return QStringLiteral("Off");
    }
    return QStringLiteral("Next run: ") + formatNextRun(*next, now);
}

// An empty clock falls back to the current time. The clock is read only for the subtitle, so a
// fixed clock makes the "Next run" text predictable.
ScheduleDialog::ScheduleDialog(QWidget* parent, DownloadsController& controller, Clock clock)
    : QDialog(dialogParent(parent))
    , controller_(&controller)
    , clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , s_(controller.settings().schedule) {
    setWindowTitle(QStringLiteral("Scheduler"));
    setModal(true);
    auto* body = new QWidget(this);
    body->setFixedWidth(460);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The switch and its subtitle.
    enabled_ = new QCheckBox(QStringLiteral("Start scheduled downloads automatically"), body);
    enabled_->setObjectName(QStringLiteral("enabledSwitch"));
    // Each control builds a changed copy of `s_` with `copyWith` and hands it to `setSchedule`,
    // rather than writing into `s_` directly.
    connect(enabled_, &QCheckBox::toggled, this,
            [this](bool on) { setSchedule(copyWith(s_, {.enabled = on})); });
    column->addWidget(enabled_);
    subtitle_ = mutedLabel(QString(), body);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    subtitle_->setContentsMargins(24, 0, 0, 0);
    column->addWidget(subtitle_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setColumnMinimumWidth(0, 80);

    grid->addWidget(new QLabel(QStringLiteral("Start at"), body), 0, 0);
    start_ = timeButton(body);
    start_->setObjectName(QStringLiteral("startTime"));
    connect(start_, &QPushButton::clicked, this, &ScheduleDialog::pickStart);
    grid->addWidget(start_, 0, 1, Qt::AlignLeft);

    grid->addWidget(new QLabel(QStringLiteral("On"), body), 1, 0);
    auto* dayRow = new QHBoxLayout;
    dayRow->setSpacing(4);
    for (int i = 0; i < 7; ++i) {
        auto* chip = choiceChip(QString::fromLatin1(dayLetters[i]), body);
        chip->setObjectName(QStringLiteral("day%1").arg(i));
        chip->setToolTip(QString::fromLatin1(dayNames[i]));
        chip->setFixedWidth(36);
        // Toggling flips only this chip's bit. For example, days 0b0000101 (M, W) with chip 1
        // switched on becomes 0b0000111.
        connect(chip, &QToolButton::toggled, this, [this, i](bool on) {
            const std::uint32_t bit = 1u << i;
            setSchedule(copyWith(s_, {.days = on ? (s_.days | bit) : (s_.days & ~bit)}));
        });
        days_[static_cast<std::size_t>(i)] = chip;
        dayRow->addWidget(chip);
    }
    dayRow->addStretch(1);
    grid->addLayout(dayRow, 1, 1);

    stopEnabled_ = new QCheckBox(QStringLiteral("Stop at"), body);
    stopEnabled_->setObjectName(QStringLiteral("stopSwitch"));
    connect(stopEnabled_, &QCheckBox::toggled, this,
            [this](bool on) { setSchedule(copyWith(s_, {.stopEnabled = on})); });
    grid->addWidget(stopEnabled_, 2, 0);
    stop_ = timeButton(body);
    stop_->setObjectName(QStringLiteral("stopTime"));
    connect(stop_, &QPushButton::clicked, this, &ScheduleDialog::pickStop);
    grid->addWidget(stop_, 2, 1, Qt::AlignLeft);

    grid->addWidget(new QLabel(QStringLiteral("When done"), body), 3, 0);
    whenDone_ = new QComboBox(body);
    whenDone_->setObjectName(QStringLiteral("whenDone"));
    for (const WhenDoneChoice& choice : whenDoneChoices) {
        whenDone_->addItem(QString::fromLatin1(choice.label), static_cast<int>(choice.action));
    }
    // `activated` fires only on a choice by the person, not on `refresh`'s `setCurrentIndex`, so
    // redrawing never loops back into `setSchedule`.
    connect(whenDone_, &QComboBox::activated, this, [this](int index) {
        const auto action = static_cast<PowerAction>(whenDone_->itemData(index).toInt());
        setSchedule(copyWith(s_, {.whenDone = action}));
    });
    grid->addWidget(whenDone_, 3, 1, Qt::AlignLeft);
    column->addLayout(grid);

    count_ = mutedLabel(QString(), body);
    count_->setObjectName(QStringLiteral("scheduledCount"));
    column->addWidget(count_);

    auto* buttons = new QHBoxLayout;
    startNow_ = dialogButton(QStringLiteral("Start now"), this);
    startNow_->setObjectName(QStringLiteral("startNowButton"));
    connect(startNow_, &QPushButton::clicked, this, &ScheduleDialog::startNow);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* saveButton = dialogButton(QStringLiteral("Save"), this, true);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    connect(saveButton, &QPushButton::clicked, this, &ScheduleDialog::save);
    buttons->addStretch(1);
    buttons->addWidget(startNow_);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton);

    dialogFrame(this, body, buttons);
    answerReturn(this, saveButton);

    // The scheduled count follows the engine's list while the dialog is open.
    connect(&controller, &DownloadsController::changed, this, &ScheduleDialog::refresh);
    refresh();
}

// Returning early for an equal schedule avoids a redraw when a control reports the value it
// already shows.
void ScheduleDialog::setSchedule(const Schedule& schedule) {
    if (schedule == s_) {
        return;
    }
    s_ = schedule;
    refresh();
}

// The blockers stop `setChecked` from emitting `toggled` while the widgets are being redrawn, so
// redrawing does not re-enter `setSchedule` through each switch and chip.
void ScheduleDialog::refresh() {
    const QSignalBlocker blockEnabled(enabled_);
    const QSignalBlocker blockStop(stopEnabled_);
    enabled_->setChecked(s_.enabled);
    subtitle_->setText(scheduleSubtitle(s_, clock_()));
    start_->setText(formatMinute(s_.start_minute));
    start_->setEnabled(s_.enabled);
    for (std::size_t i = 0; i < days_.size(); ++i) {
        const QSignalBlocker blockDay(days_[i]);
        // Bit i of `days` decides chip i, the same mapping the chip's toggle handler writes.
        days_[i]->setChecked((s_.days >> i) & 1u);
        days_[i]->setEnabled(s_.enabled);
    }
    stopEnabled_->setChecked(s_.stop_enabled);
    stopEnabled_->setEnabled(s_.enabled);
    stop_->setText(formatMinute(s_.stop_minute));
    // The stop time can be picked only when both the schedule and its stop are switched on.
    stop_->setEnabled(s_.enabled && s_.stop_enabled);
    for (int i = 0; i < whenDone_->count(); ++i) {
        if (whenDone_->itemData(i).toInt() == static_cast<int>(s_.when_done)) {
            whenDone_->setCurrentIndex(i);
        }
    }
    // `controller_` is a `QPointer`; if the controller is gone, the count stays 0 and "Start now"
    // is disabled.
    int scheduled = 0;
    if (controller_) {
        for (const DownloadItem& item : controller_->items()) {
            scheduled += item.status == DownloadStatus::scheduled ? 1 : 0;
        }
    }
    count_->setText(scheduledCountText(scheduled));
    startNow_->setEnabled(scheduled > 0);
}

// The picker answers later through a callback. The `QPointer` drops the answer if the dialog has
// been destroyed by then, and the chosen minute is applied to the dialog's `s_` as it is at that
// time.
void ScheduleDialog::pickStart() {
    QPointer<ScheduleDialog> self(this);
    openTimePicker(this, static_cast<int>(s_.start_minute), [self](int minute) {
        if (self) {
            self->setSchedule(
                copyWith(self->s_, {.startMinute = static_cast<std::uint32_t>(minute)}));
        }
    });
}

void ScheduleDialog::pickStop() {
    QPointer<ScheduleDialog> self(this);
    openTimePicker(this, static_cast<int>(s_.stop_minute), [self](int minute) {
        if (self) {
            self->setSchedule(
                copyWith(self->s_, {.stopMinute = static_cast<std::uint32_t>(minute)}));
        }
    });
}

// The dialog closes even when the controller is gone, in which case nothing is written.
void ScheduleDialog::save() {
    if (controller_) {
        controller_->updateSchedule(s_);
    }
    accept();
}

void ScheduleDialog::startNow() {
    // The edited schedule is saved first, also when it is switched off.
    if (controller_) {
        // Started once the engine has the schedule: its when-done action is the saved one.
        QPointer<DownloadsController> controller = controller_;
        // `startScheduleNow` runs in the callback of `updateSchedule`, after the schedule has been
        // passed on, so the run uses the saved when-done action. The guard skips it if the
        // controller has gone by the time the callback runs.
        controller_->updateSchedule(s_, [controller] {
            if (controller) {
                controller->startScheduleNow();
            }
        });
    }
    accept();
}

// The dialog is created on the heap and handed to `openWindowModal`, which opens it and passes on
// `closed`; this function returns without waiting for it to close.
void showScheduleDialog(QWidget* parent, DownloadsController& controller,
                        std::function<void()> closed) {
    auto* dialog = new ScheduleDialog(parent, controller);
    openWindowModal(dialog, std::move(closed));
}

}  // namespace quillmar::ui
