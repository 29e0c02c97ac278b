// The engine API's binary codec: argument lists and records decoded from any bytes, under both
// the engine's and the UI's reading rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/api/functions.hpp"

namespace {

using namespace quillmar::engine::api;

template <class Decode>
void attempt(std::span<const std::uint8_t> bytes, ReadRules rules, Decode decode) {
    try {
        Reader in(bytes, rules);
        decode(in);
    } catch (const DecodeError&) {
        // A refusal is the expected answer to most inputs.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const ReadRules rules : {ReadRules::engine, ReadRules::ui}) {
        attempt(bytes, rules, [&](Reader& in) {
            const auto args = decode_arguments<fn::add_download::Args>(in);
            in.expect_end(static_cast<std::int32_t>(size));
            Writer out;
            encode_arguments(out, args);
        });
        attempt(bytes, rules, [](Reader& in) {
            const auto args = decode_arguments<fn::update_settings::Args>(in);
            Writer out;
            encode_arguments(out, args);
        });
        attempt(bytes, rules, [](Reader& in) { (void)decode<std::vector<DownloadItem>>(in); });
    }
    return 0;
}
