#pragma once
// Arguments encoded as the UI encodes them, and success values decoded strictly: for the tests
// that load the library and for those that link its objects alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>

#include "engine/api/codec.hpp"
#include "engine/bridge/tests/recorded_ports.hpp"

namespace quillmar::engine::bridge::testing {

template <class... A>
Bytes encode(const A&... args) {
    api::Writer out;
    (api::encode(out, args), ...);
    return std::move(out).take();
}

// The value of a success message, which must hold nothing more.
template <class T>
T value_of(const Bytes& message) {
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.empty() ? -1 : message[0], 0)
        << "not a success message: " << first_line(text_of(message));
    api::Reader in(std::span<const std::uint8_t>(message).subspan(message.empty() ? 0 : 1));
    T value = api::decode<T>(in);
    EXPECT_EQ(in.remaining(), 0u);
    return value;
}

}  // namespace quillmar::engine::bridge::testing
