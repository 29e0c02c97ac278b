#pragma once
// The two downloads of the durable-step child (durable_step_child.cpp), for the child that
// makes them and the test that checks them: a completed "r.bin" with its file and a paused
// "p.bin" with its partial data and resume state.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillmar::test {

inline std::string durable_url(bool completed) {
    return completed ? "http://127.0.0.1:9/r" : "http://127.0.0.1:9/p";
}

inline std::string durable_name(bool completed) {
    return completed ? "r.bin" : "p.bin";
}

// The bytes of the finished file, or of the partial data.
inline std::string durable_bytes(bool completed, std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((completed ? 'r' : 'p') + (i / 4096) % 7);
    }
    return bytes;
}

inline std::string durable_state() {
    return "{\"resume\": \"p\"}";
}

inline void write_durable_files(const std::filesystem::path& folder, bool completed,
                                std::uint64_t size) {
    const auto path = folder / durable_name(completed);
    if (completed) {
        std::ofstream(path, std::ios::binary) << durable_bytes(true, size);
        return;
    }
    std::ofstream(path.string() + ".qmpart", std::ios::binary) << durable_bytes(false, size);
    std::ofstream(path.string() + ".qmstate", std::ios::binary) << durable_state();
}

}  // namespace quillmar::test
