#pragma once
// Runs a call that must not wait on a FIFO, so that a test of it fails instead of hanging.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <type_traits>

namespace quillmar::test {

// Runs `call` on a thread of its own and returns what it returned. A call still running after
// 30 s is taken to wait on the FIFO at `fifo`: the FIFO gets a writer that closes at once, so the
// call sees its end, and the test fails.
template <class F>
std::invoke_result_t<F&> call_not_held_by_fifo(const std::filesystem::path& fifo, F call) {
    auto pending = std::async(std::launch::async, std::move(call));
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
        ADD_FAILURE() << "the call waited on the FIFO at " << fifo;
    }
    return pending.get();
}

}  // namespace quillmar::test
