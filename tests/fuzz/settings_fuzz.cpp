// The stored settings reader, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/store/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = quillmar::engine::settings_from_json(text)) {
        (void)quillmar::engine::settings_from_json(quillmar::engine::settings_to_json(*settings));
    }
    return 0;
}
