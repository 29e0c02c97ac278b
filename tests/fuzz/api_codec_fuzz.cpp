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

// Every argument list of `Fn` and every record `R` through round_trip under `rules`.
template <class... Fn>
void round_trip_arguments(std::span<const std::uint8_t> bytes, ReadRules rules) {
    (round_trip(
         bytes, rules, [](Reader& in) { return decode_arguments<typename Fn::Args>(in); },
         [](Writer& out, const auto& args) { encode_arguments(out, args); }),
     ...);
}

template <class... R>
void round_trip_records(std::span<const std::uint8_t> bytes, ReadRules rules) {
    (round_trip(
         bytes, rules, [](Reader& in) { return decode<R>(in); },
         [](Writer& out, const auto& value) { encode(out, value); }),
     ...);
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
        // The other argument lists: settings, a batch of links, and the bulk calls' id lists.
        round_trip_arguments<fn::update_settings, fn::add_downloads, fn::pause_downloads,
                             fn::resume_downloads, fn::remove_downloads,
                             fn::set_scheduled_downloads, fn::set_speed_limits>(bytes, rules);
        // The records the replies carry.
        round_trip_records<std::vector<DownloadItem>, UrlInfo, std::optional<UpdateInfo>,
                           IncomingRequest, BrowserIntegration, std::vector<BrowserIntegration>,
                           ToolInstallProgress, SettingsRefusal, VideoToolsInfo>(bytes, rules);
    }
    return 0;
}
