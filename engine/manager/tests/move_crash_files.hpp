#pragma once
// The files of the moving child's downloads (move_crash_child.cpp), for the child that makes
// them and the test that checks them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillmar::test {

// "k-0007.bin", or "k-0007-b.bin" for the renamed form.
inline std::string move_crash_name(int n, bool renamed) {
    char name[32];
    std::snprintf(name, sizeof name, renamed ? "k-%04d-b.bin" : "k-%04d.bin", n);
    return name;
}

// The bytes of download n's finished or partial-data file.
inline std::string move_crash_bytes(int n, std::uint64_t size) {
    return std::string(size, static_cast<char>('a' + n % 26));
}

inline std::string move_crash_state(int n) {
    return "{\"download\": " + std::to_string(n) + "}";
}

inline void write_move_crash_files(const std::filesystem::path& folder, int n, bool completed,
                                   std::uint64_t size) {
    const auto path = folder / move_crash_name(n, false);
    if (completed) {
        std::ofstream(path, std::ios::binary) << move_crash_bytes(n, size);
        return;
    }
    std::ofstream(path.string() + ".qmpart", std::ios::binary) << move_crash_bytes(n, size);
    std::ofstream(path.string() + ".qmstate", std::ios::binary) << move_crash_state(n);
}

}  // namespace quillmar::test
