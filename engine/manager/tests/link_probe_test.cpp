// The link probe of new downloads against the loopback test server.
#include "engine/manager/link_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::ResourceOptions;
using quillmar::test::TempDir;
using quillmar::test::TestServer;

// Two segments of 4.0 and 4.5 seconds and an end tag, so any variant that serves it gives a
// duration of 4.0 + 4.5 = 8.5 and a count of 2 segments.
constexpr const char* kMediaPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n"
    "#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.5,\nseg1.ts\n#EXT-X-ENDLIST\n";

// Each test gets a fresh temporary folder, a manager opened on it and a loopback server. The
// members are built before SetUp runs, so dir_ already exists when the manager is opened.
class LinkProbe : public ::testing::Test {
  protected:
    // The manager keeps its data in dir/data and saves into dir/Downloads. The tests expect each
    // probe's save_dir to be a category folder under it.
    void SetUp() override { test::open_test_manager(opened_, dir_ / "data", downloads()); }
    void TearDown() override {
        // set_video_site_probe is a free function and takes no manager, so a hook set by one test
        // would still be in place for the next unless it is cleared here.
        set_video_site_probe({});
        // The runtime goes first, so its tasks, which probe_url was handed the manager's shared
        // pointer for, are gone before the manager's owner is dropped.
        opened_.runtime.reset();
        opened_.manager.reset();
    }
    fs::path downloads() const { return dir_ / "Downloads"; }

    // Runs probe_url on the manager's runtime and blocks until it answers. An empty optional name
    // means the caller asked for none.
    Result<api::UrlInfo> probe(std::string link, std::vector<HttpHeader> headers = {},
                               std::optional<std::string> name = std::nullopt) {
        return opened_.runtime->block_on(
            probe_url(opened_.manager, std::move(link), std::move(headers), std::move(name)));
    }

    TempDir dir_{"quillmar-probe-"};
    OpenedManager opened_;
    TestServer server_;
};

// A pasted link may carry a tab or a line break inside its scheme, or a control before it: a
// browser drops them before reading the scheme, and so does the probe.
TEST_F(LinkProbe, ControlsInsideTheSchemeAreDroppedBeforeItIsRead) {
    server_.serve_generated("/c.bin", 5000, 1);
    // Dropping the four letters of "http" leaves the rest of the link, so each case below can put
    // the scheme together with a control in it.
    const std::string rest = server_.url("/c.bin").substr(4);  // "://127.0.0.1:port/c.bin"
    // A tab inside the scheme, a 0x01 control before it, and a line break right after it. Each
    // must still reach the server and report c.bin of 5000 bytes.
    for (const std::string& link :
         {"ht\ttp" + rest, std::string("\x01") + "http" + rest, "http\n" + rest}) {
        SCOPED_TRACE(link);
        const auto info = probe(link);
        ASSERT_TRUE(info.has_value()) << info.error().engine_error_text();
        EXPECT_EQ(info->file_name, "c.bin");
        EXPECT_EQ(info->size, std::optional<std::int64_t>(5000));
    }
}

TEST_F(LinkProbe, PlainFileNamesFromServerTypeAndCaller) {
    struct Case {
        std::string path;
        std::optional<std::string> content_type;  // none: the response has no Content-Type
        std::optional<std::string> requested;
        std::string file_name;
        api::Category category;
        std::string folder;
    };
    // Worked cases. A Content-Type written in mixed case with parameters still gives ".mp4". A
    // requested "My clip" gets the type's extension. A requested "movie.mkv" has its extension
    // replaced by the type's. "report.pdf" and "data" keep the name from the path despite a
    // requested name. With an octet-stream type, the path's "clip.MP4" decides the category.
    const Case cases[] = {
        {"/a/watch", "Video/MP4; codecs=avc1", std::nullopt, "watch.mp4", api::Category::video,
         "Video"},
        {"/b/watch", "video/mp4", "My clip", "My clip.mp4", api::Category::video, "Video"},
        {"/c/watch", "video/mp4", "movie.mkv", "movie.mp4", api::Category::video, "Video"},
        {"/d/report.pdf", "application/pdf", "My report", "report.pdf", api::Category::documents,
         "Documents"},
        {"/e/clip.MP4", "application/octet-stream", std::nullopt, "clip.MP4", api::Category::video,
         "Video"},
        {"/f/data", std::nullopt, "My data", "data", api::Category::other, "Other"},
    };
    for (const auto& c : cases) {
        ResourceOptions options;
        if (c.content_type) {
            options.content_type = *c.content_type;
        } else {
            // An empty Content-Type entry is how the server is made to send no Content-Type, as
            // the field's comment says.
            options.headers = {{"Content-Type", ""}};
        }
        server_.serve_generated(c.path, 5000, 1, options);
        const auto info = probe(server_.url(c.path), {}, c.requested);
        ASSERT_TRUE(info.has_value()) << c.path << ": " << info.error().engine_error_text();
        EXPECT_EQ(info->file_name, c.file_name) << c.path;
        EXPECT_EQ(info->category, c.category) << c.path;
        // The folder is the category's name under Downloads, e.g. dir/Downloads/Video for the mp4
        // cases.
        EXPECT_EQ(info->save_dir, (downloads() / c.folder).string()) << c.path;
        EXPECT_EQ(info->kind, api::DownloadKind::file);
        EXPECT_EQ(info->size, 5000);
        // The server accepts ranges unless told otherwise, so every case here is resumable; the
        // accept_ranges=false case below shows the opposite.
        EXPECT_TRUE(info->resumable);
        EXPECT_TRUE(info->variants.empty());
        EXPECT_FALSE(info->duration.has_value());
        EXPECT_FALSE(info->segments.has_value());
    }
}

TEST_F(LinkProbe, LinkIsKeptAsGivenThroughRedirectsAndNamesComeFromTheServer) {
    // The Content-Disposition name "a b.tar.gz" wins over "archive.zip" from the path, and its
    // double extension still gives the compressed category.
    server_.serve_generated("/files/archive.zip", 70000, 2,
                            {.content_disposition = "attachment; filename=\"a b.tar.gz\""});
    server_.redirect("/go", 302, "/files/archive.zip");
    // Spaces on both sides and an upper-case scheme. The reported url is this link trimmed with
    // its scheme in lower case, and stays the /go link rather than the redirect's target.
    const std::string link = "  HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/go ";
    const auto info = probe(link);
    ASSERT_TRUE(info.has_value()) << info.error().engine_error_text();
    EXPECT_EQ(info->url, server_.url("/go"));
    EXPECT_EQ(info->file_name, "a b.tar.gz");
    EXPECT_EQ(info->category, api::Category::compressed);
    EXPECT_EQ(info->size, 70000);

    // Without range support the size is still known from the response, but the download is not
    // resumable.
    server_.serve_generated("/plain.bin", 5000, 2, {.accept_ranges = false});
    const auto whole = probe(server_.url("/plain.bin"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size, 5000);
    EXPECT_FALSE(whole->resumable);
}

TEST_F(LinkProbe, HeadersThatCannotBeSentAreLeftOut) {
    server_.serve_generated("/h.bin", 10, 1);
    // " padded " is sent trimmed as "padded". "X Bad" has a space in its name and "X-Line" has a
    // line break in its value, so both are dropped. The two spellings of x-good are both sent, in
    // the order given, and Cookie is passed through.
    const auto info = probe(server_.url("/h.bin"), {{"X-Good", " padded "},
                                                    {"X Bad", "1"},
                                                    {"X-Line", "a\nb"},
                                                    {"Cookie", "k=v"},
                                                    {"x-good", "second"}});
    ASSERT_TRUE(info.has_value()) << info.error().engine_error_text();
    const auto requests = server_.requests_for("/h.bin");
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> good;
    // Names are compared in both spellings because the server's record may hold them either as
    // sent or in lower case.
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_NE(name, "X Bad");
        EXPECT_NE(name, "x-line");
        EXPECT_NE(name, "X-Line");
        if (name == "x-good" || name == "X-Good") {
            good.push_back(value);
        }
    }
    EXPECT_EQ(good, (std::vector<std::string>{"padded", "second"}));
    EXPECT_EQ(requests[0].header("cookie"), "k=v");
}

// Each refusal has a fixed message text. The 404 answer is reported as a plain refusal with no
// causes attached.
TEST_F(LinkProbe, Refusals) {
    auto info = probe("ftp://127.0.0.1/file");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "unsupported URL scheme: ftp");
    info = probe("two words");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "not a valid URL: two words");
    info = probe(server_.url("/missing"));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "server responded with HTTP 404 Not Found");
    EXPECT_TRUE(info.error().causes().empty());
}

TEST_F(LinkProbe, MasterPlaylistGivesQualitiesBestFirst) {
    // The four variants come back sorted: 1080p first even though its bandwidth is 0, then 720p,
    // then 360p. The one without a resolution comes last although its 999999 is above 800000.
    // Labels are the height plus "p" and, when the bandwidth is not 0, the bandwidth in Mbps to
    // one decimal: 2500000 gives 2.5, 800000 gives 0.8 and 999999 rounds to 1.0.
    server_.serve_body("/show/master.m3u8",
                       "#EXTM3U\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nmid.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=999999\naudio.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=0,RESOLUTION=1920x1080\nhigh.m3u8\n",
                       "application/vnd.apple.mpegurl");
    // Every variant serves the same media playlist, so the duration and segment count below hold
    // whichever variant the probe reads.
    for (const char* name :
         {"/show/low.m3u8", "/show/mid.m3u8", "/show/audio.m3u8", "/show/high.m3u8"}) {
        server_.serve_body(name, kMediaPlaylist, "application/vnd.apple.mpegurl");
    }
    const auto info = probe(server_.url("/show/master.m3u8"));
    ASSERT_TRUE(info.has_value()) << info.error().engine_error_text();
    EXPECT_EQ(info->kind, api::DownloadKind::hls);
    EXPECT_EQ(info->url, server_.url("/show/master.m3u8"));
    // With no name from the caller, an HLS download is called "video.ts".
    EXPECT_EQ(info->file_name, "video.ts");
    EXPECT_EQ(info->category, api::Category::video);
    EXPECT_EQ(info->save_dir, (downloads() / "Video").string());
    EXPECT_TRUE(info->resumable);
    EXPECT_FALSE(info->size.has_value());
    EXPECT_EQ(info->duration, 8.5);
    EXPECT_EQ(info->segments, 2u);
    EXPECT_FALSE(info->encrypted);
    EXPECT_FALSE(info->needs_tools);
    ASSERT_EQ(info->variants.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"high.m3u8", "1080p"},
        {"mid.m3u8", "720p \xC2\xB7 2.5 Mbps"},
        {"low.m3u8", "360p \xC2\xB7 0.8 Mbps"},
        {"audio.m3u8", "1.0 Mbps"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(info->variants[i].url, server_.url("/show/" + expected[i].first));
        EXPECT_EQ(info->variants[i].label, expected[i].second);
    }
    EXPECT_EQ(info->variants[1].bitrate, 2500000);
    EXPECT_EQ(info->variants[1].height, 720u);
    EXPECT_EQ(info->variants[3].height, std::nullopt);
    // Recognised by the link alone: no ranged probe was sent.
    for (const auto& request : server_.requests_for("/show/master.m3u8")) {
        // The ".m3u8" in the path is enough to treat the link as a playlist, so no "bytes=0-0"
        // request was made first.
        EXPECT_FALSE(request.range.has_value());
    }
}

TEST_F(LinkProbe, PlaylistWithoutM3u8InItsPathIsRecognisedByItsContentType) {
    // The path has no ".m3u8" and the type is written "x-mpegURL" in mixed case. The AES-128 key
    // line makes the stream count as encrypted.
    server_.serve_body("/watch/stream",
                       "#EXTM3U\n#EXT-X-TARGETDURATION:5\n"
                       "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
                       "#EXTINF:5.0,\nseg0.ts\n#EXTINF:5.0,\nseg1.ts\n#EXT-X-ENDLIST\n",
                       "application/x-mpegURL");
    const auto info = probe(server_.url("/watch/stream"), {}, std::string("My show"));
    ASSERT_TRUE(info.has_value()) << info.error().engine_error_text();
    EXPECT_EQ(info->kind, api::DownloadKind::hls);
    // The requested name gets ".ts" added, as a plain file's requested name gets its type's
    // extension.
    EXPECT_EQ(info->file_name, "My show.ts");
    EXPECT_TRUE(info->encrypted);
    EXPECT_TRUE(info->variants.empty());
    EXPECT_EQ(info->segments, 2u);
    EXPECT_EQ(info->duration, 10.0);
    // The ranged probe first, then the playlist loaded again from the same link.
    const auto requests = server_.requests_for("/watch/stream");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=0-0");
    EXPECT_FALSE(requests[1].range.has_value());
}

TEST_F(LinkProbe, LiveStreamIsRefusedWithThePlaylistText) {
    // There is no EXT-X-ENDLIST line, which is what marks the playlist as live here.
    server_.serve_body("/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.0,\ns.ts\n",
                       "application/vnd.apple.mpegurl");
    const auto info = probe(server_.url("/live.m3u8"));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "live streams cannot be downloaded yet");
}

TEST_F(LinkProbe, PlaylistOfMillionsOfSegmentsIsRefusedWithAClearText) {
    // 6 MB of bare lines: held segment by segment they took gigabytes and ended the program.
    std::string text = "#EXTM3U\n";
    text.reserve(6000020);
    // 3,000,000 one-letter segment lines, six times the 500000 limit named in the expected
    // message.
    for (int i = 0; i < 3000000; ++i) text += "s\n";
    text += "#EXT-X-ENDLIST\n";
    server_.serve_body("/huge.m3u8", std::move(text), "application/vnd.apple.mpegurl");
    const auto info = probe(server_.url("/huge.m3u8"));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "the playlist has too many segments (more than 500000)");
}

TEST_F(LinkProbe, VideoSitePagesGoToTheVideoToolsWithTheCookieOnly) {
    std::string seen_link;
    std::optional<std::string> seen_cookie;
    // The hook claims any link containing "video.test", records the link and cookie it is handed,
    // and answers with a ytdlp download without any HTTP request.
    set_video_site_probe(
        {.is_video_site =
             [](std::string_view link) {
                 return link.find("video.test") != std::string_view::npos;
             },
         .probe = [&](std::shared_ptr<Manager>, std::string link,
                      std::optional<std::string> cookie) -> asio::awaitable<Result<api::UrlInfo>> {
             seen_link = link;
             seen_cookie = cookie;
             api::UrlInfo info;
             info.url = link;
             info.kind = api::DownloadKind::ytdlp;
             co_return info;
         }});
    // The hook matched "video.test" in lower case, so it was handed the trimmed link with scheme
    // and host lowered. Of the headers, "Cookies" is not a cookie, and the first case-insensitive
    // "Cookie" match, a=1, is the one passed on. The requested name reaches the hook in no form.
    const auto info =
        probe(" HTTPS://Video.Test/watch?v=1",
              {{"Cookies", "no"}, {"COOKIE", "a=1"}, {"Cookie", "b=2"}}, std::string("ignored"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, api::DownloadKind::ytdlp);
    EXPECT_EQ(seen_link, "https://video.test/watch?v=1");
    EXPECT_EQ(seen_cookie, "a=1");
    // Other links still go over HTTP.
    server_.serve_generated("/x.bin", 10, 1);
    // With the hook still set, a link it does not claim is probed over HTTP as a plain file.
    const auto plain = probe(server_.url("/x.bin"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->kind, api::DownloadKind::file);
}

}  // namespace
}  // namespace quillmar::engine
