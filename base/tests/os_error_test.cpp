/*
 * Checks that os_error_text renders an error as its description followed by "(os error N)",
 * whatever its category.
 */
#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmar::base {
namespace {

TEST(OsError, DescriptionThenNumber) {
    struct Case {
        std::error_code error;
        std::string expected;
    };
    // Generic, system and errc-built codes all produce the same format.
    const Case cases[] = {
        {std::error_code(ENOENT, std::generic_category()),
         "No such file or directory (os error 2)"},
        {std::error_code(EACCES, std::system_category()), "Permission denied (os error 13)"},
        {std::make_error_code(std::errc::io_error), "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_error_text(c.error), c.expected);
    }
}

}  // namespace
}  // namespace quillmar::base
