// The readers of yt-dlp's output: the JSON answer of a probe with its format list, the byte
// counts of its progress lines, and the progress a run's lines build up. Each is checked for
// what the program relies on: the quality list's order and links, a byte count that reads back
// as itself, and a progress that never passes its total.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/download/json_reader.hpp"
#include "engine/ytdlp/download_progress.hpp"
#include "engine/ytdlp/formats.hpp"
#include "engine/ytdlp/video_links.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillmar::engine::ytdlp;
using quillmar::fuzz::check;

constexpr std::string_view kLink = "https://www.youtube.com/watch?v=aaaaaaaaaaa";

void check_formats(std::string_view text) {
    const auto document = quillmar::core::json::parse(text);
    if (!document) {
        return;
    }
    const ProbedVideo probed = parse_ytdlp_formats(kLink, *document);
    if (probed.variants.empty()) {
        return;  // no format list
    }
    // Heights first, highest first, one entry each; then the audio entries, MP3 last.
    const auto& variants = probed.variants;
    check(variants.back().label == "Audio · MP3" && !variants.back().height, "MP3 comes last");
    check(parse_video_choice(variants.back().url) == VideoChoice::mp3(), "MP3's link chooses MP3");
    bool audio_seen = false;
    std::uint32_t above = UINT32_MAX;
    bool first_height = true;
    for (const auto& variant : variants) {
        check(!variant.label.empty(), "every quality has a label");
        if (!variant.height) {
            audio_seen = true;
            continue;
        }
        check(!audio_seen, "the heights come before the audio entries");
        check(*variant.height >= 144, "no height below 144 is offered");
        check(first_height || *variant.height < above, "heights are offered highest first, once");
        first_height = false;
        above = *variant.height;
        check(parse_video_choice(variant.url) == VideoChoice::of_height(*variant.height),
              "a height's link chooses that height");
    }
    check(!probed.size || !first_height, "the expected size is the first height's");
}

void check_byte_count(std::string_view text) {
    const auto count = read_byte_count(text);
    // A count of plain digits that a double holds exactly reads as that number.
    if (!text.empty() && text.size() <= 15 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        check(count == std::stoull(std::string(text)), "plain digits read as their number");
    }
    if (count && *count < (std::uint64_t{1} << 53)) {
        check(read_byte_count(std::to_string(*count)) == count, "a count reads back as itself");
    }
}

// Every line of the input fed to a run, as yt-dlp's output: whatever it says, the progress
// shown never passes the total it shows (a bar between 0 and 100 %).
void check_run(std::string_view text) {
    DownloadRunState state;
    std::size_t progress_lines = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        progress_lines += line.starts_with("QMP ") ? 1 : 0;
        (void)state.handle_line(line);
        const auto progress = state.progress();
        check(!progress.total || progress.downloaded <= *progress.total,
              "what is downloaded never passes the total shown");
        check(state.files().size() <= progress_lines, "a file is known only from a progress line");
        for (const auto& file : state.files()) {
            check(progress.downloaded >= file.downloaded, "the sum holds each file's bytes");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_formats(text);
    check_byte_count(text);
    check_run(text);
    return 0;
}
