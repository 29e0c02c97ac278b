#pragma once
// The engine's start-up: data folder, database, settings, download rows, runtime, channels,
// global limiter, HTTP client and the schedule loop.
//
// Runs on the caller's thread before the runtime exists.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// The runtime must outlive every task of the manager: keep both for the life of the process
// and destroy the runtime first.
struct OpenedManager {
    std::unique_ptr<core::Runtime> runtime;
    std::shared_ptr<Manager> manager;
    // What the person should be told once about this start: a damaged database set aside, or
    // downloads that could not be read.
    std::optional<std::string> notice;
};

// What a test may change; production uses the defaults.
struct ManagerOptions {
    core::RuntimeOptions runtime;
    std::optional<HeaderProtection> protection;  // default: HeaderProtection::system()
};

// Errors: the file-system error of creating the data folder as it is; "opening <path of
// quillmar.db>" with SQLite's error as its cause; "reading <path of quillmar.db>" with the
// database error of the preparation, the settings row or the download load as its cause.
// Nothing done before a failure is undone.
//
// A database that SQLite finds damaged is moved aside under a dated name (with its log and
// shared memory) and a new one begins; one that is busy or cannot be read for another reason
// is left alone and the start fails. A row that cannot be read is left out. Either is told in
// `notice`. The settings read are brought into the ranges a settings update keeps.
std::expected<OpenedManager, Error> open_manager(std::string_view data_dir,
                                                 std::string_view downloads_dir,
                                                 ManagerOptions options = {});

// The global limiter's rate for the settings: max(speed_limit, 1024) when limit_speed is on
// (so 0 and negative limits give 1024), else 0 (no limit).
std::uint64_t global_limiter_rate(const Settings& settings);

}  // namespace quillmar::engine
