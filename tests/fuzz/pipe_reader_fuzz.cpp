// The pipe protocol's record readers, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = quillmar::ipc::read_request(text)) {
        // What was read writes out and reads back.
        (void)quillmar::ipc::read_request(quillmar::ipc::write_request(*request));
    }
    if (auto response = quillmar::ipc::read_response(text)) {
        (void)quillmar::ipc::read_response(quillmar::ipc::write_response(*response));
    }
    return 0;
}
