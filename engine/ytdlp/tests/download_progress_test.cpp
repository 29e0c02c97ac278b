/*
 * Tests how yt-dlp download commands are built and how their output lines are read. The command
 * tests cover the quality flags of each stored choice, the whole command line, and the escaping of
 * percent and dollar signs in names and folders. The reading tests cover byte-count parsing, and
 * how DownloadRunState sums per-file progress lines, keeps the final path and collects error
 * lines.
 */
#include "engine/ytdlp/download_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmar::engine::ytdlp {
namespace {

using Args = std::vector<std::string>;

// Returns the count arguments that follow the first occurrence of flag, or nothing when the flag
// is absent or fewer than count follow. For example, with {"-r","5"}, after(args,"-r",1) is {"5"},
// while after(args,"-r",2) is empty because end minus it is 2, which is not more than 2.
Args after(const Args& args, const std::string& flag, std::size_t count) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || static_cast<std::size_t>(args.end() - it) <= count) {
        return {};
    }
    return Args(it + 1, it + 1 + static_cast<std::ptrdiff_t>(count));
}

// A height choice only changes the -S sort key to "res:N" and leaves the -f selector alone. Audio
// prefers an m4a stream when one exists, and mp3 extracts the best audio at quality 0.
TEST(DownloadArgs, QualityOfTheStoredChoice) {
    EXPECT_EQ(quality_args(VideoChoice::best()),
              (Args{"-f", "bv*+ba/b", "-S", "res,fps,vcodec:h264,ext:mp4:m4a"}));
    EXPECT_EQ(quality_args(VideoChoice::of_height(720)),
              (Args{"-f", "bv*+ba/b", "-S", "res:720,fps,vcodec:h264,ext:mp4:m4a"}));
    EXPECT_EQ(quality_args(VideoChoice::audio()), (Args{"-f", "ba[ext=m4a]/ba/b"}));
    EXPECT_EQ(quality_args(VideoChoice::mp3()),
              (Args{"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"}));
}

// The link is passed twice. The copy with "#quillmar=audio" picks the choice, so -f sits at index
// 8 after the common arguments. The bare copy is the page handed to yt-dlp and must be the last
// argument.
TEST(DownloadArgs, WholeCommandLine) {
    const std::string link = "https://www.youtube.com/watch?v=abcdefghijk";
    const auto args = ytdlp_download_args({}, "/data", std::nullopt, {}, link + "#quillmar=audio",
                                          link, "/dl", "50% off", 500000);
    EXPECT_EQ(args.back(), link);
    EXPECT_EQ(args[8], "-f");
    EXPECT_EQ(args[9], "ba[ext=m4a]/ba/b");
    // The name "50% off" reaches -o as "50%% off", and the rate 500000 becomes "-r 500000" just
    // before "--".
    EXPECT_EQ(Args(args.begin() + 10, args.end()),
              (Args{"--merge-output-format",
                    "mp4",
                    "--newline",
                    "--progress",
                    "--no-mtime",
                    "-N",
                    "4",
                    "--progress-template",
                    "download:QMP %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                    "%(progress.total_bytes_estimate)s %(progress.filename)s",
                    "--print",
                    "before_dl:QMSIZE %(filesize,filesize_approx)s",
                    "--print",
                    "after_move:QMFILE %(filepath)s",
                    "-P",
                    "/dl",
                    "-o",
                    "50%% off.%(ext)s",
                    "-r",
                    "500000",
                    "--",
                    link}));
    // A rate of 0 leaves -r out entirely.
    const auto unlimited =
        ytdlp_download_args({}, "/data", std::nullopt, {}, link, link, "/dl", "clip", 0);
    EXPECT_TRUE(after(unlimited, "-r", 1).empty());
}

// yt-dlp expands % templates, so a literal percent is doubled, and each $ becomes a template field
// that falls back to "$". A folder containing $ is passed as ${QUILLMAR_DOWNLOAD_FOLDER}, with the
// real path set in the environment; a plain folder needs no environment.
TEST(DownloadArgs, PercentAndDollarReachYtdlpAsWritten) {
    EXPECT_EQ(output_template("50% off"), "50%% off.%(ext)s");
    EXPECT_EQ(output_template("$HOME and ${X}"),
              "%(quillmar_dollar|$)sHOME and %(quillmar_dollar|$)s{X}.%(ext)s");
    EXPECT_EQ(folder_argument("/dl"), "/dl");
    EXPECT_TRUE(download_environment("/dl").empty());
    EXPECT_EQ(folder_argument("/d/$HOME"), "${QUILLMAR_DOWNLOAD_FOLDER}");
    EXPECT_EQ(download_environment("/d/$HOME"), (std::vector<std::pair<std::string, std::string>>{
                                                    {"QUILLMAR_DOWNLOAD_FOLDER", "/d/$HOME"}}));
}

// Fractions are truncated, exponents are read, and an overflow saturates at UINT64_MAX. A minus
// sign, a doubled plus, surrounding spaces, trailing text, NA, inf and nan all give nothing.
TEST(DownloadProgress, ByteCounts) {
    EXPECT_EQ(read_byte_count("1234"), 1234u);
    EXPECT_EQ(read_byte_count("12.9"), 12u);
    EXPECT_EQ(read_byte_count("+7"), 7u);
    EXPECT_EQ(read_byte_count("1e3"), 1000u);
    EXPECT_EQ(read_byte_count("1e30"), UINT64_MAX);
    for (const char* bad : {"NA", "", "-1", "inf", "nan", " 5", "5x", "++5"}) {
        EXPECT_EQ(read_byte_count(bad), std::nullopt) << bad;
    }
}

// QMSIZE supplies an expected total while no file reports one. Each QMP line updates the file it
// names, and the total is the sum of the file totals. Without QMSIZE and without file totals, the
// total stays unknown.
TEST(DownloadProgress, TotalsFromFilesAndExpectedSize) {
    DownloadRunState state;
    EXPECT_TRUE(state.handle_line("QMSIZE NA"));
    EXPECT_EQ(state.progress().total, 0u);  // no files: their totals sum to 0
    EXPECT_TRUE(state.handle_line("QMSIZE 8000"));
    EXPECT_EQ(state.progress().total, 8000u);
    EXPECT_TRUE(state.handle_line("QMP 100 NA NA clip.f1.mp4"));
    EXPECT_EQ(state.progress().total, 8000u);
    EXPECT_EQ(state.progress().downloaded, 100u);

    DownloadRunState no_size;
    no_size.handle_line("QMP 100 NA NA clip.f1.mp4");
    EXPECT_EQ(no_size.progress().total, std::nullopt);

    // With no exact total, the estimate column fills the file's total: 5000 here, with 0
    // downloaded.
    DownloadRunState estimate;
    estimate.handle_line("QMP NA NA 5000 a.f1.mp4");
    EXPECT_EQ(estimate.files(), (std::vector<FileProgress>{{"a.f1.mp4", 0, 5000}}));

    DownloadRunState two;
    two.handle_line("QMP 10 100 NA video.f1.mp4");
    two.handle_line("QMP 5 20 NA audio.f2.m4a");
    auto p = two.progress();
    // A total of 120 is 100 plus 20, and 15 downloaded is 10 plus 5.
    EXPECT_EQ(p, (core::DownloadProgress{120u, std::nullopt, 15, 1, true}));
    two.handle_line("QMP 100 NA NA video.f1.mp4");  // an unknown total keeps the known one
    // The video file's count is replaced, not added, so 100 plus the audio's 5 gives 105.
    EXPECT_EQ(two.progress().downloaded, 105u);
    EXPECT_EQ(two.progress().total, 120u);
    // The file name is everything after the third number, spaces included.
    two.handle_line("QMP 7 NA NA name with spaces.mp4");
    EXPECT_EQ(two.files().back().name, "name with spaces.mp4");
}

// handle_line returns false for lines that are not progress. The QMFILE path is kept with its
// spaces trimmed, while a bare QMFILE leaves it unchanged. The ERROR: line is collected; the
// "[download]" line is not.
TEST(DownloadProgress, FinalPathAndErrorLines) {
    DownloadRunState state;
    EXPECT_FALSE(state.handle_line("QMFILE  /dl/clip.mp4 "));
    EXPECT_FALSE(state.handle_line("ERROR: [youtube] abc: Video unavailable"));
    EXPECT_FALSE(state.handle_line("[download] something"));
    EXPECT_FALSE(state.handle_line("QMFILE"));
    EXPECT_EQ(state.final_path(), "/dl/clip.mp4");
    EXPECT_EQ(state.error_lines(),
              std::vector<std::string>{"ERROR: [youtube] abc: Video unavailable"});
    state.handle_late_line("QMP 5 5 5 x");  // progress after the exit does not count
    // A late QMFILE still replaces the final path.
    state.handle_late_line("QMFILE /dl/other.mp4");
    EXPECT_TRUE(state.files().empty());
    EXPECT_EQ(state.final_path(), "/dl/other.mp4");
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
