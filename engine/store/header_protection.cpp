#include "engine/store/header_protection.hpp"

#include "platform/data_protection.hpp"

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

}  // namespace quillmar::engine
