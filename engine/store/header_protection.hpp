#pragma once
// How stored request headers are protected at rest: the current user's data-protection
// service, or a stand-in that a test makes fail. A function returns none when it cannot do
// its work.
//
// Any thread; the functions must be safe to call concurrently.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quillmar::engine {

struct HeaderProtection {
    using Transform =
        std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
    Transform protect;
    Transform unprotect;

    // The per-user data-protection service of the platform.
    static HeaderProtection system();
};

}  // namespace quillmar::engine
