// The speed-limit dialog: what the field starts with, what an entry stands for, the digit-only
// filter, the presets, and the three answers (a limit, no limit, nothing).

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <optional>

#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using test_support::button;

// Gathers the text of every push button in the dialog, in the order findChildren returns them, so
// a test can check which answers the dialog offers and in what order.
QStringList buttonTexts(const QWidget& dialog) {
    QStringList texts;
    for (const QPushButton* b : dialog.findChildren<QPushButton*>()) {
        texts << b->text();
    }
    return texts;
}

// The preset buttons are the tool buttons named "choiceChip"; the tests index them in this order,
// where 1 is 512 KB/s, 2 is 1.00 MB/s and 4 is 5.00 MB/s.
QList<QToolButton*> chips(const QWidget& dialog) {
    return dialog.findChildren<QToolButton*>(QStringLiteral("choiceChip"));
}

TEST(SpeedLimitDialog, FieldTextAndValue) {
    struct Start {
        std::int64_t current;
        const char* text;
    };
    // The field shows bytes as whole KB rounded to the nearest, with halves rounding up: 512/1024
    // = 0.5 gives "1", 1536 gives "2", 1535 gives "1", and 1500000/1024 ≈ 1464.8 gives "1465";
    // zero or a negative current gives an empty field.
    const Start starts[] = {{0, ""},           {-5, ""},        {100, "0"},  {512, "1"},
                            {1500000, "1465"}, {524288, "512"}, {1536, "2"}, {1535, "1"}};
    for (const Start& s : starts) {
        EXPECT_EQ(speedLimitFieldText(s.current), QString::fromLatin1(s.text)) << s.current;
    }

    struct Entry {
        const char* text;
        std::optional<std::int64_t> bytes;
    };
    // An entry is trimmed and read as KB, so " 12 " gives 12 × 1024 = 12288; empty, blank and zero
    // entries are no limit. 2^53 − 1 is the largest entry accepted, since 2^53 × 1024 would be
    // 2^63, one past int64's maximum.
    const Entry entries[] = {
        {"", std::nullopt},
        {"0", std::nullopt},
        {"  ", std::nullopt},
        {"5120", 5242880},
        {" 12 ", 12288},
        {"9007199254740991", 9007199254740991LL * 1024},  // the largest that fits
        {"9007199254740992", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(speedLimitValue(QString::fromLatin1(e.text)), e.bytes) << e.text;
    }
}

TEST(SpeedLimitDialog, FollowsTheEntryAndThePresets) {
    // With no current limit the field starts empty, Apply is off, no preset is checked, and the
    // equals label holds a single space rather than being empty.
    SpeedLimitDialog none(nullptr, 0, QStringLiteral("Limit"));
    EXPECT_TRUE(none.field()->text().isEmpty());
    EXPECT_FALSE(button(none, "applyButton")->isEnabled());
    EXPECT_EQ(none.findChild<QLabel*>(QStringLiteral("speedEquals"))->text(), QStringLiteral(" "));
    for (const QToolButton* chip : chips(none)) {
        EXPECT_FALSE(chip->isChecked());
    }

    SpeedLimitDialog dialog(nullptr, 524288, QStringLiteral("Speed limit for all downloads"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Speed limit for all downloads"));
    EXPECT_EQ(dialog.field()->text(), QStringLiteral("512"));
    QStringList labels;
    for (const QToolButton* chip : chips(dialog)) {
        labels << chip->text();
    }
    EXPECT_EQ(labels, (QStringList{"128 KB/s", "512 KB/s", "1.00 MB/s", "2.00 MB/s", "5.00 MB/s",
                                   "10.0 MB/s"}));
    // 524288 bytes is exactly 512 KB, so the matching preset starts checked.
    EXPECT_TRUE(chips(dialog)[1]->isChecked());
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("speedEquals"))->text(),
              QStringLiteral("= 512 KB/s"));

    // Only digits get in.
    dialog.field()->clear();
    // The letters, dot, minus, space and plus are dropped, leaving "1024". The equals label and
    // the checked preset follow the typed value, and the earlier preset is unchecked.
    QTest::keyClicks(dialog.field(), QStringLiteral("1a.-0 2+4"));
    EXPECT_EQ(dialog.field()->text(), QStringLiteral("1024"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("speedEquals"))->text(),
              QStringLiteral("= 1.00 MB/s"));
    EXPECT_TRUE(chips(dialog)[2]->isChecked());
    EXPECT_FALSE(chips(dialog)[1]->isChecked());

    // A preset fills the field and does not close.
    dialog.show();
    QTest::mouseClick(chips(dialog)[4], Qt::LeftButton);
    EXPECT_EQ(dialog.field()->text(), QStringLiteral("5120"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.value(), 5242880);
    dialog.grab().save(testing::screenshotPath(QStringLiteral("speed_limit_dialog")));

    // 100 bytes rounds down to "0", which is not a valid limit, so Apply starts disabled.
    SpeedLimitDialog tiny(nullptr, 100, QStringLiteral("Limit"));
    EXPECT_EQ(tiny.field()->text(), QStringLiteral("0"));
    EXPECT_FALSE(button(tiny, "applyButton")->isEnabled());
}

// Apply is greyed out only with the reason beside the field: the range the field takes.
TEST(SpeedLimitDialog, AnEntryOutOfRangeSaysTheRange) {
    SpeedLimitDialog dialog(nullptr, 0, QStringLiteral("Limit"));
    dialog.show();
    auto* range = dialog.findChild<QLabel*>(QStringLiteral("speedRange"));
    ASSERT_NE(range, nullptr);
    // The range hint shows for zero (including "00") and for values past 2^53 − 1; it stays hidden
    // for an empty field and for valid values.
    const struct {
        const char* text;
        bool said;
    } cases[] = {{"", false},   {"0", true},  {"9007199254740992", true},
                 {"64", false}, {"00", true}, {"9007199254740991", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dialog.field()->setText(QString::fromLatin1(c.text));
        EXPECT_EQ(range->isVisible(), c.said);
        // Apply needs a hidden hint and non-empty text, so an empty field disables Apply without
        // showing the hint.
        EXPECT_EQ(button(dialog, "applyButton")->isEnabled(), !c.said && *c.text != 0);
    }
    EXPECT_EQ(range->text(),
              QStringLiteral("Enter a whole number from 1 to 9007199254740991 KB/s"));
}

TEST(SpeedLimitDialog, Answers) {
    struct Case {
        const char* name;
        std::int64_t current;
        std::function<void(SpeedLimitDialog&)> act;
        std::optional<std::int64_t> answer;
    };
    // Each way of closing should give exactly one answer: bytes from Apply or Return, 0 from No
    // limit, and nullopt from Cancel or Escape.
    const Case cases[] = {
        {"apply", 0,
         [](SpeedLimitDialog& d) {
             d.field()->setText(QStringLiteral("5120"));
             QTest::mouseClick(button(d, "applyButton"), Qt::LeftButton);
         },
         5242880},
        {"enter", 0,
         [](SpeedLimitDialog& d) {
             d.field()->setText(QStringLiteral("64"));
             QTest::keyClick(d.field(), Qt::Key_Return);
         },
         65536},
        {"no limit", 1048576,
         [](SpeedLimitDialog& d) { QTest::mouseClick(button(d, "noLimitButton"), Qt::LeftButton); },
         0},
        {"cancel", 1048576,
         [](SpeedLimitDialog& d) { QTest::mouseClick(button(d, "cancelButton"), Qt::LeftButton); },
         std::nullopt},
        {"escape", 1048576, [](SpeedLimitDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); },
         std::nullopt},
    };
    QWidget window;
    window.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<std::int64_t>> answers;
        // Passing true here includes the No limit button; the next test passes false and sees only
        // Cancel and Apply.
        openSpeedLimitDialog(&window, c.current, QStringLiteral("Limit"), true,
                             [&](std::optional<std::int64_t> a) { answers.push_back(a); });
        auto* dialog = window.findChild<SpeedLimitDialog*>();
        ASSERT_NE(dialog, nullptr);
        c.act(*dialog);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
        // The dialog removes itself through a deferred delete after it answers, so posted
        // deletions are flushed before checking that it is gone and before the next case opens a
        // new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window.findChild<SpeedLimitDialog*>(), nullptr);
    }
}

TEST(SpeedLimitDialog, EnterWithoutAValueDoesNothingAndNoneCanBeLeftOut) {
    QWidget window;
    window.show();
    std::vector<std::optional<std::int64_t>> answers;
    openSpeedLimitDialog(&window, 0, QStringLiteral("Speed limit for all downloads"), false,
                         [&](std::optional<std::int64_t> a) { answers.push_back(a); });
    auto* dialog = window.findChild<SpeedLimitDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(buttonTexts(*dialog), (QStringList{"Cancel", "Apply"}));
    // Return does nothing on an empty field or on "0": no answer is given and the dialog stays
    // open, and rejecting it afterwards still gives exactly one nullopt.
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    dialog->field()->setText(QStringLiteral("0"));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(dialog->isVisible());
    dialog->reject();
    EXPECT_EQ(answers, std::vector<std::optional<std::int64_t>>{std::nullopt});
}

}  // namespace
}  // namespace quillmar::ui
