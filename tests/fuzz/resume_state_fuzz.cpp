// Both resume records: the segmented download's task state and the HLS state, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/download/task_state.hpp"
#include "core/hls/hls_state.hpp"
#include "fuzz_check.hpp"

using quillmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto state = quillmar::core::parse_task_state(text)) {
        // A record that reads writes out and reads back the same.
        auto again = quillmar::core::serialize_task_state(*state);
        check(again.has_value(), "a task state that reads can be written");
        const auto reread = quillmar::core::parse_task_state(*again);
        check(reread.has_value(), "a written task state reads back");
        check(*reread == *state, "a written task state reads back the same");
    }
    if (auto state = quillmar::core::hls::parse_hls_state(text)) {
        const auto reread =
            quillmar::core::hls::parse_hls_state(quillmar::core::hls::hls_state_text(*state));
        check(reread.has_value(), "a written HLS state reads back");
        check(*reread == *state, "a written HLS state reads back the same");
    }
    return 0;
}
