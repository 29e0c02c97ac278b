#pragma once
// The one-line status bar at the bottom of every layout: an update notice (with its "Download"
// button), the activity, the queue, the global limit, the next scheduled start and the armed
// when-done action on the left; the counts and the connection settings on the right. Refreshed
// by the layout around it. UI thread only.

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/ui/elided_label.hpp"

class QLabel;
class QPushButton;

namespace quillmar::ui {

class DownloadsController;

// The texts of the bar, for one state of the controller.
struct StatusBarTexts {
    // "Quillmar 1.2.0 is available", when an update was found.
    std::optional<QString> update;
    // Whether the update has a download address (the "Download" button shows).
    bool canDownloadUpdate = false;
    // "2 downloading · 1.50 MB/s  ·  3 queued  ·  limited to ...  ·  schedule ...  ·  then sleep"
    QString middle;
    // "10 items · 8 connections · 3 at a time"
    QString right;
};

// What the bar shows of a list of downloads.
struct StatusBarCounts {
    int items = 0;
    int downloading = 0;
    int queued = 0;
    std::int64_t speed = 0;  // bytes per second, summed

    static StatusBarCounts of(const std::vector<DownloadItem>& items);
};

// What the bar reads of the controller.
struct StatusBarState {
    StatusBarCounts counts;
    Settings settings;
    std::optional<UpdateInfo> update;
    PowerAction whenDone = PowerAction::nothing;
    std::optional<QDateTime> nextRun;  // the schedule's next start while it is enabled
};

StatusBarTexts statusBarTexts(const StatusBarState& state, const QDateTime& now);
StatusBarTexts statusBarTexts(const DownloadsController& controller,
                              const QDateTime& now = QDateTime::currentDateTime());

class StatusBar : public QWidget {
    Q_OBJECT

  public:
    explicit StatusBar(DownloadsController& controller, QWidget* parent = nullptr);
    void refresh();

    // The left text as shown: the update notice with its separator, then the middle part.
    QString leftText() const;
    QString rightText() const;
    QPushButton* downloadButton() const { return download_; }

    // Whether the left and the right part show whole at the present width.
    bool middleWhole() const;
    bool rightWhole() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The middle gives way first; the right part only to what no middle is left for.
    void shareWidth();

    QPointer<DownloadsController> controller_;
    QLabel* updateIcon_;
    QLabel* updateText_;
    QPushButton* download_;
    QLabel* updateSeparator_;
    ElidedLabel* middle_;
    ElidedLabel* right_;
};

}  // namespace quillmar::ui
