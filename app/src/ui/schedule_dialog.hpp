#pragma once
// The schedule dialog ("Scheduler"): edits a private copy of the weekly schedule and writes it
// only on "Save" or "Start now" (DownloadsController::updateSchedule; "Start now" then
// startScheduleNow). UI thread only.

#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QPointer>

#include <array>
#include <functional>

#include "app/src/api/records.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillmar::ui {

class DownloadsController;

// "1 download is scheduled.", "3 downloads are scheduled.", or the hint for none.
QString scheduledCountText(int count);
// "Next run: Today 02:00" while enabled with a day selected, else "Off".
QString scheduleSubtitle(const Schedule& schedule, const QDateTime& now);

class ScheduleDialog : public QDialog {
    Q_OBJECT

  public:
    using Clock = std::function<QDateTime()>;

    ScheduleDialog(QWidget* parent, DownloadsController& controller, Clock clock = {});

    const Schedule& schedule() const { return s_; }

    void save();
    void startNow();
    // Opens the time picker for the start / stop minute.
    void pickStart();
    void pickStop();

  private:
    void setSchedule(const Schedule& schedule);
    void refresh();

    QPointer<DownloadsController> controller_;
    Clock clock_;
    Schedule s_;

    QCheckBox* enabled_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* start_ = nullptr;
    std::array<QToolButton*, 7> days_{};
    QCheckBox* stopEnabled_ = nullptr;
    QPushButton* stop_ = nullptr;
    QComboBox* whenDone_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* startNow_ = nullptr;
};

// Opens at once (no nested event loop); `closed` runs when it closes.
void showScheduleDialog(QWidget* parent, DownloadsController& controller,
                        std::function<void()> closed = {});

}  // namespace quillmar::ui
