#pragma once
// The two dispatchers behind bridge_dispatch_sync and bridge_dispatch_async. Both own the
// argument buffer they are given and release it once decoding is over, also when it fails.
// Neither lets an exception out.

#include <cstdint>

#include "engine/bridge/quillmar_bridge.h"

namespace quillmar::engine::bridge {

QuillmarSyncResult dispatch_sync(std::int32_t function_id, std::uint8_t* buffer,
                                 std::int32_t buffer_length, std::int32_t data_length) noexcept;

void dispatch_async(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer,
                    std::int32_t buffer_length, std::int32_t data_length) noexcept;

}  // namespace quillmar::engine::bridge
