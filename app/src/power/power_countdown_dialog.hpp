#pragma once
// PowerCountdownDialog: counts down before the when-done action runs. It closes accepted when
// the count reaches its end or "<label> now" is pressed, rejected on "Cancel" (or Escape).
// UI thread only.

#include <QDialog>
#include <QString>
#include <QTimer>

#include <chrono>

#include "app/src/api/records.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillmar::ui {

// The action's label ("Exit Quillmar") and the doing text ("Quillmar will exit").
QString powerActionLabel(PowerAction action);
QString powerActionDoing(PowerAction action);
// The countdown length in seconds: 20 for exit, 120 for the rest.
int countdownSeconds(PowerAction action);
// "<doing> in <left> seconds."
QString countdownLine(PowerAction action, int left);

class PowerCountdownDialog : public QDialog {
    Q_OBJECT

  public:
    // `tick` is one second of the countdown; tests shorten it.
    explicit PowerCountdownDialog(PowerAction action, QWidget* parent = nullptr,
                                  std::chrono::milliseconds tick = std::chrono::seconds(1));

    PowerAction action() const { return action_; }
    int total() const { return total_; }
    int left() const { return left_; }
    QString line() const;
    double progress() const;
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* nowButton() const { return now_; }

  protected:
    void done(int result) override;

  private:
    void onTick();
    void refresh();

    PowerAction action_;
    int total_;
    int left_;
    QTimer timer_;
    QLabel* line_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* now_ = nullptr;
};

}  // namespace quillmar::ui
