// The library's exported C functions; everything else in the library stays hidden.

#include <cstdlib>
#include <cstring>

#include "engine/api/content_hash.hpp"
#include "engine/bridge/dispatch.hpp"
#include "engine/bridge/messaging.hpp"
#include "engine/bridge/quillmar_bridge.h"

namespace {

// Messaging entry points of the UI runtime, bound by name. No API function goes through them:
// posting uses the function stored by bridge_store_post_object.
struct UiApi {
    void (*post_object)(void) = nullptr;
    void (*post_integer)(void) = nullptr;
    void (*new_native_port)(void) = nullptr;
    void (*close_native_port)(void) = nullptr;
};
// Each slot stays null until bridge_init_ui_api meets an entry of that name.
UiApi ui_api;

}  // namespace

namespace bridge = quillmar::engine::bridge;

extern "C" {

// Returns the api's content_hash as is, with no dispatch or buffer involved.
QUILLMAR_BRIDGE_EXPORT int32_t bridge_content_hash(void) {
    return quillmar::engine::api::content_hash;
}

// The buffer passes to dispatch_sync, which releases it after decoding even when decoding fails,
// so the caller must not free it afterwards.
QUILLMAR_BRIDGE_EXPORT QuillmarSyncResult bridge_dispatch_sync(int32_t function_id, uint8_t* buffer,
                                                               int32_t buffer_length,
                                                               int32_t data_length) {
    return bridge::dispatch_sync(function_id, buffer, buffer_length, data_length);
}

// Same ownership of the buffer as the sync path; the outcome goes to reply_port instead of a
// return value.
QUILLMAR_BRIDGE_EXPORT void bridge_dispatch_async(int32_t function_id, int64_t reply_port,
                                                  uint8_t* buffer, int32_t buffer_length,
                                                  int32_t data_length) {
    bridge::dispatch_async(function_id, reply_port, buffer, buffer_length, data_length);
}

QUILLMAR_BRIDGE_EXPORT uint8_t* bridge_buffer_new(int32_t length) {
    return bridge::buffer_new(length);
}

QUILLMAR_BRIDGE_EXPORT uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length,
                                                     int32_t new_length) {
    return bridge::buffer_resize(buffer, old_length, new_length);
}

QUILLMAR_BRIDGE_EXPORT void bridge_buffer_free(uint8_t* buffer, int32_t length) {
    bridge::buffer_free(buffer, length);
}

// Only a positive length frees data with std::free; a result with length zero or below is left
// alone, so it must not own memory.
QUILLMAR_BRIDGE_EXPORT void bridge_free_sync_result(QuillmarSyncResult result) {
    if (result.length > 0) {
        std::free(result.data);
    }
}

QUILLMAR_BRIDGE_EXPORT void bridge_store_post_object(QuillmarPostFn post) {
    bridge::store_post_function(post);
}

// Returns -1 when api is null or its major is not 2, leaving ui_api untouched; otherwise 0. The
// list ends at the first entry with a null name, and a null functions pointer counts as empty.
// Unknown names are skipped, a repeated name keeps the later function, and slots not named keep
// their earlier values.
QUILLMAR_BRIDGE_EXPORT intptr_t bridge_init_ui_api(const QuillmarUiApi* api) {
    if (api == nullptr || api->major != 2) {
        return -1;
    }
    for (const QuillmarUiApiEntry* entry = api->functions;
         entry != nullptr && entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, "post_object") == 0) {
            ui_api.post_object = entry->function;
        } else if (std::strcmp(entry->name, "post_integer") == 0) {
            ui_api.post_integer = entry->function;
        } else if (std::strcmp(entry->name, "new_native_port") == 0) {
            ui_api.new_native_port = entry->function;
        } else if (std::strcmp(entry->name, "close_native_port") == 0) {
            ui_api.close_native_port = entry->function;
        }
    }
    return 0;
}

QUILLMAR_BRIDGE_EXPORT QuillmarFinalizer bridge_create_shutdown_callback(void) {
    return bridge::create_shutdown_callback();
}

// callback_data is ignored; peer goes to std::free, so it must come from the C allocator.
QUILLMAR_BRIDGE_EXPORT void bridge_free_typed_buffer(void* /*callback_data*/, void* peer) {
    std::free(peer);
}

}  // extern "C"
