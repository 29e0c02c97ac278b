#pragma once
// How stored secrets (request headers, the proxy's user name and password) are protected at
// rest: the current user's data-protection service, or a stand-in that a test makes fail. A
// function returns none when it cannot do its work.
//
// Any thread; the functions must be safe to call concurrently.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Stored secrets are texts: this prefix followed by the protected bytes in lowercase hex.
inline constexpr std::string_view protected_prefix = "dpapi:";

// "dpapi:" and the hex of the protected text; none when the protection fails.
std::optional<std::string> protect_text(std::string_view plain, const HeaderProtection& protection);
// The text of a "dpapi:" value; none when it is not in that form or cannot be read back.
std::optional<std::string> unprotect_text(std::string_view stored,
                                          const HeaderProtection& protection);

}  // namespace quillmar::engine
