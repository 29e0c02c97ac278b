// data/app.so: the UI as the runner loads it. The UI's code is the static library quillmar_ui,
// linked in whole; the runner's entry into it joins here with the start-up sequence.

#include <cstdint>

#include "app/src/api/engine_lib.hpp"

extern "C" __attribute__((visibility("default"))) std::int32_t quillmar_app_api_content_hash() {
    // The API content hash this UI was built with, for the runner's diagnostics.
    return quillmar::ui::EngineLibOptions::defaultContentHash();
}
