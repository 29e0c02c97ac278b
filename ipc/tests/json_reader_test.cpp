/*
 * Tests how `json::Reader` reads numbers, using `parse_any`. Decimal and exponent forms read as
 * floating values, and values too small to represent underflow to zero with their sign kept. Only
 * values too large to represent are refused, with "number out of range". A second fixture switches
 * LC_NUMERIC to a comma-decimal locale and checks that neither reading nor `describe_float`
 * follows it.
 */
#include "ipc/json_reader.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/content.hpp"

namespace quillmar::ipc::json {
namespace {

// Parses any JSON value, so callers must check the kind as well.
Result<Value> read_number(const std::string& text) {
    Reader reader(text);
    return reader.parse_any();
}

// A 30-digit integer still reads as floating. A zero mantissa gives 0.0 for any exponent, while
// 0.001 with the same exponent overflows. Digit count and exponent combine before rounding: 1
// followed by 300 zeros, times e-400, gives 1e-100.
TEST(PipeJsonNumbers, FloatsReadExactlyAndOutOfRangeOnlyWhenTooLarge) {
    const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
    const std::string huge_integer = "1" + std::string(400, '0');
    const struct {
        std::string text;
        double expected;
    } readable[] = {
        {"1.5", 1.5},
        {"-2.5e3", -2500.0},
        {"0.1", 0.1},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1E+2", 100.0},
        {"1e-400", 0.0},  // too small reads as zero
        {"-1e-400", -0.0},
        {tiny_fraction, 0.0},
        {"0.0e99999999999999999999", 0.0},
        {"1" + std::string(300, '0') + "e-400", 1e-100},
        {"1" + std::string(300, '0') + "e-700", 0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : readable) {
        auto value = read_number(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().text();
        ASSERT_EQ(value->kind, Value::Kind::floating) << c.text;
        EXPECT_EQ(value->floating, c.expected) << c.text;
        // The sign is checked apart from the value because -0.0 == 0.0 compares true.
        EXPECT_EQ(std::signbit(value->floating), std::signbit(c.expected)) << c.text;
    }
    for (const std::string& text : {std::string("1e400"), std::string("-1e400"), huge_integer,
                                    std::string("0.001e99999999999999999999")}) {
        auto value = read_number(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().message, "number out of range") << text;
    }
}

// A locale whose decimal separator is a comma, built from the system's locale sources.
class CommaLocale : public ::testing::Test {
  protected:
    // Builds de_DE.UTF-8 into the temp folder and points LOCPATH there, so setlocale can find it.
    // The test is skipped if either step fails.
    void SetUp() override {
        const std::string dir = folder_.path().string();
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
        }
        ::setenv("LOCPATH", dir.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
            ::unsetenv("LOCPATH");
            GTEST_SKIP() << "de_DE.UTF-8 is not usable";
        }
        set_ = true;
    }
    // Restores the "C" numeric locale only if SetUp changed it.
    void TearDown() override {
        if (set_) {
            std::setlocale(LC_NUMERIC, "C");
            ::unsetenv("LOCPATH");
        }
    }

    test::TempDir folder_;
    bool set_ = false;
};

TEST_F(CommaLocale, NumbersIgnoreTheProcessLocale) {
    // Confirms that the comma locale is active, so the checks below really test locale
    // independence.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    for (const auto& [text, expected] :
         {std::pair<std::string, double>{"1.5", 1.5}, {"-0.25e1", -2.5}, {"3e-1", 0.3}}) {
        auto value = read_number(text);
        ASSERT_TRUE(value) << text << ": " << value.error().text();
        EXPECT_EQ(value->floating, expected) << text;
    }
    EXPECT_EQ(describe_float(1.5), "1.5");
}

}  // namespace
}  // namespace quillmar::ipc::json
