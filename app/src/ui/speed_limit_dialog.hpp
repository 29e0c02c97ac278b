#pragma once
// The speed-limit dialog: asks for a limit in KB/s (1 KB = 1024 bytes) and answers in bytes per
// second. It changes nothing itself; the caller applies the answer
// (DownloadsController::setSpeedLimit or setGlobalLimit). UI thread only.

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quillmar::ui {

// The presets offered as chips, in bytes per second.
inline constexpr std::int64_t speedPresets[] = {131072,  524288,  1048576,
                                                2097152, 5242880, 10485760};

// The field's starting text: empty for no limit (0 or less), else the limit in KB/s rounded
// half away from zero ("1465" for 1500000).
QString speedLimitFieldText(std::int64_t bytesPerSecond);
// The bytes per second a field text stands for: a positive whole number of KB/s whose value in
// bytes fits 64 bits; nothing otherwise.
std::optional<std::int64_t> speedLimitValue(const QString& fieldText);
// What the dialog says under a field that holds no value: the range speedLimitValue takes.
QString speedLimitRangeText();

class SpeedLimitDialog : public QDialog {
    Q_OBJECT

  public:
    SpeedLimitDialog(QWidget* parent, std::int64_t currentBytesPerSecond, const QString& title,
                     bool allowNone = true);

    // The value the field stands for right now.
    std::optional<std::int64_t> value() const;
    // The answer once closed: a positive limit ("Apply", Enter), 0 ("No limit"), or nothing
    // (cancelled, Escape).
    std::optional<std::int64_t> answer() const { return answer_; }

    QLineEdit* field() const { return field_; }

  private:
    void refresh();
    void finishWith(std::optional<std::int64_t> answer);

    QLineEdit* field_ = nullptr;
    QLabel* equals_ = nullptr;
    QLabel* range_ = nullptr;
    QPushButton* apply_ = nullptr;
    std::vector<QToolButton*> chips_;
    std::optional<std::int64_t> answer_;
};

// Modal without a nested loop: returns at once, `done` gets the answer when the dialog closes.
void openSpeedLimitDialog(QWidget* parent, std::int64_t currentBytesPerSecond, const QString& title,
                          bool allowNone, std::function<void(std::optional<std::int64_t>)> done);

}  // namespace quillmar::ui
