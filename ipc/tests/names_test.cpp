/*
 * Tests how the per-user part of the IPC names is built from USERNAME or USER, how the pipe and
 * mutex names append it, and how mutex waits convert to milliseconds.
 */
#include "ipc/names.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillmar::ipc {
namespace {

// A null value unsets the variable, so a case can model an absent USERNAME or USER.
void set_env(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

struct UserCase {
    const char* username;
    const char* user;
    const char* part;
};

// USERNAME is used whenever it is valid UTF-8, even when it is empty. Each character other than an
// ASCII letter or digit becomes one underscore, however many bytes it has. USERNAME that is not
// valid UTF-8, including an encoded lone surrogate, falls back to USER. With USERNAME unset and
// USER either invalid or unset, the result is "user".
TEST(IpcNames, UserPartMapsEveryOtherCharacterToOneUnderscore) {
    const UserCase cases[] = {
        {"gr\xc3\xbcn wei\xc3\x9f", "bob", "gr_n_wei_"},
        {"a\xc3\xb1o nuevo", nullptr, "a_o_nuevo"},
        {"a.b-c", nullptr, "a_b_c"},
        {"x\xf0\x9f\x98\x80y", nullptr, "x_y"},
        {"Az09", nullptr, "Az09"},
        {"", "bob", ""},                 // an empty USERNAME is taken as it is
        {"\xff\xfe", "bob", "bob"},      // not UTF-8: USER instead
        {"\xed\xa0\x80", "b.b", "b_b"},  // an encoded lone surrogate is not UTF-8 either
        {nullptr, "\xff", "user"},
        {nullptr, nullptr, "user"},
    };
    for (const auto& c : cases) {
        set_env("USERNAME", c.username);
        set_env("USER", c.user);
        EXPECT_EQ(ipc_user_suffix(), c.part) << (c.username ? c.username : "(unset)");
    }
}

// An empty user part is kept as is, leaving a trailing dot in the pipe name and two dots before
// the mutex suffix.
TEST(IpcNames, PipeAndMutexNamesEndInTheUserPart) {
    set_env("USERNAME", "a.b");
    EXPECT_EQ(ipc_pipe_name(), "tolvex.quillmar.a_b");
    EXPECT_EQ(ipc_mutex_name(launch_mutex_suffix), "tolvex.quillmar.a_b.launch");
    set_env("USERNAME", "");
    EXPECT_EQ(ipc_pipe_name(), "tolvex.quillmar.");
    EXPECT_EQ(ipc_mutex_name(instance_mutex_suffix), "tolvex.quillmar..instance");
}

// Durations are truncated to whole milliseconds, so 1999999ns gives 1ms. A very long wait such as
// 50 days, which is 4,320,000,000 ms, is capped at the value the last check expects.
TEST(IpcNames, MutexWaitsAreWholeMillisecondsBelowTheEndlessWait) {
    using namespace std::chrono_literals;
    EXPECT_EQ(mutex_wait_millis(20s), 20000ms);
    EXPECT_EQ(mutex_wait_millis(0s), 0ms);
    EXPECT_EQ(mutex_wait_millis(1999999ns), 1ms);
    EXPECT_EQ(mutex_wait_millis(std::chrono::hours{24 * 50}),
              std::chrono::milliseconds{0xFFFFFFFE});
}

}  // namespace
}  // namespace quillmar::ipc
