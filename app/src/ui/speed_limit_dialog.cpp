/*
 * Holds the speed-limit dialog and the pure helpers that convert between bytes per second and the
 * KB/s text in its field. Each edit to the field calls refresh, which parses the text through
 * speedLimitValue. The parsed value updates the "= speed" line, which preset chip is checked,
 * whether Apply is enabled and whether the range error shows. Clicking Apply or No limit stores
 * the answer and accepts the dialog; Cancel leaves the answer empty. openSpeedLimitDialog wraps
 * all this so the caller gets the answer through a callback instead of a blocking exec.
 */
#include "app/src/ui/speed_limit_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <utility>

#include "app/src/format/format.hpp"
#include "app/src/ui/dialog_placement.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

constexpr int contentWidth = 380;
// The integer division rounds down, so largestKb * 1024 never exceeds the int64 maximum;
// speedLimitValue's multiply therefore cannot overflow.
constexpr qlonglong largestKb = std::numeric_limits<std::int64_t>::max() / 1024;

}  // namespace

QString speedLimitFieldText(std::int64_t bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        return {};
    }
    // llround rounds halves away from zero: 1536 bytes is 1.5 KB and gives "2", while 1535 gives
    // "1".
    return QString::number(
        static_cast<std::int64_t>(std::llround(static_cast<double>(bytesPerSecond) / 1024.0)));
}

QString speedLimitRangeText() {
    return QStringLiteral("Enter a whole number from 1 to %1 KB/s").arg(largestKb);
}

std::optional<std::int64_t> speedLimitValue(const QString& fieldText) {
    bool ok = false;
    // toLongLong sets ok to false for text that is not a number, and for numbers too large for
    // qlonglong, so both cases return nothing below.
    const qlonglong kb = fieldText.trimmed().toLongLong(&ok);
    if (!ok || kb <= 0) {
        return std::nullopt;
    }
    // An entry whose value in bytes would not fit is no value: Apply stays disabled.
    if (kb > largestKb) {
        return std::nullopt;
    }
    // Example: "64" gives 65536 bytes per second.
    return static_cast<std::int64_t>(kb) * 1024;
}

SpeedLimitDialog::SpeedLimitDialog(QWidget* parent, std::int64_t currentBytesPerSecond,
                                   const QString& title, bool allowNone)
    : QDialog(dialogParent(parent)) {
    setWindowTitle(title);
    setModal(true);

    auto* body = new QWidget(this);
    body->setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);

    auto* label = new QLabel(QStringLiteral("Maximum speed"), body);
    column->addWidget(label);
    auto* fieldRow = new QHBoxLayout;
    field_ = new QLineEdit(speedLimitFieldText(currentBytesPerSecond), body);
    field_->setObjectName(QStringLiteral("speedField"));
    field_->setInputMethodHints(Qt::ImhDigitsOnly);
    // The validator accepts only digits, including an empty field, so a minus sign or a fraction
    // cannot be typed. Zero can still be entered, and speedLimitValue rejects it.
    field_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field_));
    label->setBuddy(field_);
    fieldRow->addWidget(field_, 1);
    fieldRow->addWidget(new QLabel(QStringLiteral("KB/s"), body));
    column->addLayout(fieldRow);
    equals_ = mutedLabel(QStringLiteral(" "), body);
    equals_->setObjectName(QStringLiteral("speedEquals"));
    column->addWidget(equals_);
    range_ = errorLabel(body);
    range_->setObjectName(QStringLiteral("speedRange"));
    range_->setText(speedLimitRangeText());
    range_->hide();
    column->addWidget(range_);

    for (const std::int64_t preset : speedPresets) {
        auto* chip = choiceChip(formatBytes(preset) + QStringLiteral("/s"), body);
        chips_.push_back(chip);
        connect(chip, &QToolButton::clicked, this, [this, preset] {
            // Puts the preset's KB/s value into the field and calls refresh, which checks this
            // chip again if the field's value in bytes equals the preset.
            field_->setText(QString::number(preset / 1024));
            refresh();
        });
    }
    // Six chips do not fit 380 pixels in one row: wrap after three.
    auto* chipRows = new QVBoxLayout;
    auto* first = new QHBoxLayout;
    auto* second = new QHBoxLayout;
    // The first three chips go in the top row and any further chips go in the second.
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        (i < 3 ? first : second)->addWidget(chips_[i]);
    }
    first->addStretch(1);
    second->addStretch(1);
    chipRows->addLayout(first);
    chipRows->addLayout(second);
    column->addLayout(chipRows);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (allowNone) {
        auto* none = dialogButton(QStringLiteral("No limit"), this);
        none->setObjectName(QStringLiteral("noLimitButton"));
        // 0 is the "no limit" answer, which Apply cannot produce because speedLimitValue never
        // returns 0.
        connect(none, &QPushButton::clicked, this, [this] { finishWith(0); });
        buttons->addWidget(none);
    }
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    apply_ = dialogButton(QStringLiteral("Apply"), this, true);
    apply_->setObjectName(QStringLiteral("applyButton"));
    connect(apply_, &QPushButton::clicked, this, [this] {
        // Apply is disabled while the field holds no value; this check also covers a click that
        // arrives anyway.
        if (auto bytes = value()) {
            finishWith(*bytes);
        }
    });
    buttons->addWidget(apply_);

    dialogFrame(this, body, buttons);
    answerReturn(this, apply_);

    // Connected only after apply_, chips_ and the labels exist, because refresh uses all of them;
    // the final refresh sets their first state.
    connect(field_, &QLineEdit::textChanged, this, &SpeedLimitDialog::refresh);
    field_->setFocus();
    // Selecting the starting text means the first keystroke replaces the current limit instead of
    // adding to it.
    field_->selectAll();
    refresh();
}

std::optional<std::int64_t> SpeedLimitDialog::value() const {
    return speedLimitValue(field_->text());
}

void SpeedLimitDialog::refresh() {
    const std::optional<std::int64_t> bytes = value();
    equals_->setText(bytes ? QStringLiteral("= ") + formatSpeed(*bytes) : QStringLiteral(" "));
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        chips_[i]->setChecked(bytes && *bytes == speedPresets[i]);
    }
    apply_->setEnabled(bytes.has_value());
    // An empty field asks for nothing yet; anything else that is no value is out of range.
    range_->setVisible(!bytes && !field_->text().trimmed().isEmpty());
}

void SpeedLimitDialog::finishWith(std::optional<std::int64_t> answer) {
    answer_ = answer;
    accept();
}

void openSpeedLimitDialog(QWidget* parent, std::int64_t currentBytesPerSecond, const QString& title,
                          bool allowNone, std::function<void(std::optional<std::int64_t>)> done) {
    auto* dialog = new SpeedLimitDialog(parent, currentBytesPerSecond, title, allowNone);
    // The dialog deletes itself after closing, so the caller keeps no pointer to it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Using the dialog as the context ties the connection to the dialog's lifetime. The answer is
    // read inside the finished handler, where the dialog still exists.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)] {
        if (done) {
            done(dialog->answer());
        }
    });
    // open() shows the dialog window-modally and returns at once, so no nested event loop runs.
    dialog->open();
}

}  // namespace quillmar::ui
