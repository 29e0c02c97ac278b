// A parent for the child-lifetime tests: starts `sleep 300` as an owned child from a thread
// that then ends, prints the child's pid and waits to be killed.
//
//     platform_spawning_parent
#include <asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "platform/child_process.hpp"

using namespace quillmar::platform;

int main() {
    asio::io_context io;
    std::optional<ChildProcess> child;
    std::thread([&] {
        auto started = ChildProcess::start(io.get_executor(), {.argv = {"sleep", "300"}});
        if (started) {
            child.emplace(std::move(*started));
        }
    }).join();
    if (!child) {
        return 1;
    }
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    while (true) {
        ::pause();
    }
}
