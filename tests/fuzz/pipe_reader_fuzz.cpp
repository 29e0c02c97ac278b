// The pipe protocol's record readers, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "ipc/codec.hpp"

using quillmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Each reader is tried on the same text independently. Text neither accepts is passed over;
    // text both accept is checked both ways.
    if (auto request = quillmar::ipc::read_request(text)) {
        // What was read writes out and reads back the same.
        const auto reread = quillmar::ipc::read_request(quillmar::ipc::write_request(*request));
        // The presence check comes first, so a failed reread aborts with its own message before
        // the comparison dereferences it.
        check(reread.has_value(), "a written request reads back");
        check(*reread == *request, "a written request reads back the same");
    }
    if (auto response = quillmar::ipc::read_response(text)) {
        const auto reread = quillmar::ipc::read_response(quillmar::ipc::write_response(*response));
        check(reread.has_value(), "a written response reads back");
        check(*reread == *response, "a written response reads back the same");
    }
    return 0;
}
