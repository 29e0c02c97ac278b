// The stored settings reader, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/store/settings.hpp"
#include "fuzz_check.hpp"

using quillmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = quillmar::engine::settings_from_json(text)) {
        // What was read is stored and read back the same.
        const auto reread =
            quillmar::engine::settings_from_json(quillmar::engine::settings_to_json(*settings));
        check(reread.has_value(), "written settings read back");
        check(*reread == *settings, "written settings read back the same");
    }
    return 0;
}
