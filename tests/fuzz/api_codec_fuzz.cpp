// The engine API's binary codec: argument lists and records decoded from any bytes, under both
// the engine's and the UI's reading rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/api/functions.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillmar::engine::api;
using quillmar::fuzz::check;

// Decodes a value from `bytes` (a refusal is the expected answer to most inputs) and, when that
// works, checks that what it encodes to decodes again, to the very same bytes. Bytes rather than
// values are compared so that a NaN read from the input counts as equal to itself.
template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> bytes, ReadRules rules, Decode decode,
                Encode encode) {
    std::vector<std::uint8_t> written;
    try {
        Reader in(bytes, rules);
        Writer out;
        encode(out, decode(in));
        written = std::move(out).take();
    } catch (const DecodeError&) {
        return;
    }
    std::vector<std::uint8_t> again;
    try {
        Reader in(written, rules);
        auto value = decode(in);
        check(in.remaining() == 0, "a written value is read to its end");
        Writer out;
        encode(out, value);
        again = std::move(out).take();
    } catch (const DecodeError&) {
        check(false, "a written value decodes");
    }
    check(again == written, "a written value decodes to what was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const ReadRules rules : {ReadRules::engine, ReadRules::ui}) {
        round_trip(
            bytes, rules,
            [](Reader& in) {
                auto args = decode_arguments<fn::add_download::Args>(in);
                // The arguments fill the message.
                in.expect_end(static_cast<std::int32_t>(in.position() + in.remaining()));
                return args;
            },
            [](Writer& out, const auto& args) { encode_arguments(out, args); });
        round_trip(
            bytes, rules,
            [](Reader& in) { return decode_arguments<fn::update_settings::Args>(in); },
            [](Writer& out, const auto& args) { encode_arguments(out, args); });
        round_trip(
            bytes, rules, [](Reader& in) { return decode<std::vector<DownloadItem>>(in); },
            [](Writer& out, const auto& items) { encode(out, items); });
    }
    return 0;
}
