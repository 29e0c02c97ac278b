/*
 * Turns secret text into a stored form and back. The bytes are sealed by the platform's per-user
 * data protection, or by whatever pair of functions a HeaderProtection carries, and are written as
 * protected_prefix followed by hex.
 */
#include "engine/store/header_protection.hpp"

#include "platform/data_protection.hpp"

#include "base/ascii.hpp"

namespace quillmar::engine {

HeaderProtection HeaderProtection::system() {
    return HeaderProtection{
        .protect =
            [](std::span<const std::uint8_t> plain) -> std::optional<std::vector<std::uint8_t>> {
            auto sealed = platform::protect(plain);
            if (!sealed) {
                return std::nullopt;
            }
            return std::move(*sealed);
        },
        .unprotect =
            [](std::span<const std::uint8_t> blob) -> std::optional<std::vector<std::uint8_t>> {
            auto plain = platform::unprotect(blob);
            if (!plain) {
                return std::nullopt;
            }
            return std::move(*plain);
        },
    };
}

std::optional<std::string> protect_text(std::string_view plain,
                                        const HeaderProtection& protection) {
    // An unset function, like a failed one, gives none.
    if (!protection.protect) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    const auto sealed = protection.protect(std::span<const std::uint8_t>(bytes, plain.size()));
    if (!sealed) {
        return std::nullopt;
    }
    // Example: sealed bytes 0x0a 0xff are stored as the prefix followed by 0aff.
    return std::string(protected_prefix) + base::to_hex(*sealed);
}

std::optional<std::string> unprotect_text(std::string_view stored,
                                          const HeaderProtection& protection) {
    // Text without the prefix is never passed to unprotect.
    if (!stored.starts_with(protected_prefix) || !protection.unprotect) {
        return std::nullopt;
    }
    const auto sealed = base::from_hex(stored.substr(protected_prefix.size()));
    if (!sealed) {
        return std::nullopt;
    }
    const auto plain = protection.unprotect(*sealed);
    if (!plain) {
        return std::nullopt;
    }
    // The unprotected bytes are copied into the string as they are, with no check of their
    // encoding.
    return std::string(plain->begin(), plain->end());
}

}  // namespace quillmar::engine
