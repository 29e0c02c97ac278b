// Call stacks in error and panic texts. The capture switch is decided once per process, so each
// case runs in a fresh child process of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/bridge/tests/bridge_harness.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

constexpr const char* not_initialized = "download manager is not initialized";

[[noreturn]] void finish(bool ok, const std::string& detail) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", detail.c_str());
    }
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

// Runs in the child: the switch as given, optionally init_app, then an error and a panic.
[[noreturn]] void check_texts(const char* switch_value, bool run_init_app, bool expect_stack) {
    if (switch_value == nullptr) {
        unsetenv("QUILLMAR_BACKTRACE");
    } else {
        setenv("QUILLMAR_BACKTRACE", switch_value, 1);
    }
    library().store_post_object(&Ports::post);
    if (run_init_app && call_async(11) != Bytes{0}) {
        finish(false, "init_app did not reply 00");
    }
    std::string error = text_of(call_sync(9));  // get_settings before init_manager
    std::string panic = text_of(call_sync(3, {1}));
    const std::string heading = std::string(not_initialized) + "\n\nStack backtrace:\n";
    if (!error.starts_with(not_initialized)) {
        finish(false, "error text: " + error);
    }
    if (expect_stack) {
        if (!error.starts_with(heading) || error.size() <= heading.size() || error.back() == '\n') {
            finish(false, "no stack section: " + error);
        }
        if (panic.find("Backtrace [") == std::string::npos) {
            finish(false, "no stack in the panic: " + panic);
        }
    } else {
        if (error != not_initialized) {
            finish(false, "unexpected stack section: " + error);
        }
        bool marker_only = panic.ends_with("<disabled>");
        if (panic.find("Backtrace [") != std::string::npos || (run_init_app != marker_only)) {
            finish(false, "panic text: " + panic);
        }
    }
    finish(true, "");
}

class CallStacks : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CallStacks, InitAppTurnsCaptureOnWhenTheSwitchIsUnset) {
    EXPECT_EXIT(check_texts(nullptr, true, true), ::testing::ExitedWithCode(0), "");
}

TEST_F(CallStacks, NoCaptureBeforeInitApp) {
    EXPECT_EXIT(check_texts(nullptr, false, false), ::testing::ExitedWithCode(0), "");
}

TEST_F(CallStacks, TheSwitchOverridesInitApp) {
    // Off: errors carry no stack; panics carry the short marker once the hook is installed.
    EXPECT_EXIT(check_texts("0", true, false), ::testing::ExitedWithCode(0), "");
}

TEST_F(CallStacks, TheSwitchTurnsCaptureOnWithoutInitApp) {
    // Errors capture; panics carry no stack because no hook records one.
    EXPECT_EXIT(
        {
            setenv("QUILLMAR_BACKTRACE", "1", 1);
            library().store_post_object(&Ports::post);
            std::string error = text_of(call_sync(9));
            std::string panic = text_of(call_sync(3, {1}));
            finish(error.find("\n\nStack backtrace:\n") != std::string::npos &&
                       panic.find("Backtrace [") == std::string::npos,
                   error + " | " + panic);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
