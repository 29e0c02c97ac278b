/*
 * Declares the value types exchanged with the engine: eight enums stored as int32, each paired
 * with an EnumInfo entry that gives its name and number of values, and records that list their
 * fields through a static `tie` template. One generic encoder and decoder can walk any record
 * through that list, and the ApiEnum and ApiRecord concepts let generic code tell enums and
 * records apart. Records nest: Settings holds a Schedule, UrlInfo holds a list of StreamVariant,
 * and IncomingRequest holds a list of HttpHeader. default_settings and default_schedule return the
 * member initialisers.
 */
#pragma once
// The records and enums that cross between the UI and the engine library. Both halves compile
// this one definition; its bytes feed the API content hash, so any change here changes the hash.
// Fields are in wire order: the codec writes and reads them exactly as listed in `tie`.
// Plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quillmar::engine::api {

// Each enum goes over the wire as its zero-based index in four bytes. Reordering or inserting
// values therefore changes what existing indexes mean. Appending a value keeps the old indexes but
// needs the matching EnumInfo count raised.
enum class Category : std::int32_t { video, music, documents, compressed, programs, other };
enum class ChecksumKind : std::int32_t { md5, sha1, sha256 };
enum class DownloadKind : std::int32_t { file, hls, ytdlp };
enum class DownloadStatus : std::int32_t {
    queued,
    downloading,
    paused,
    scheduled,
    completed,
    failed
};
enum class IncomingKind : std::int32_t { show_window, download };
enum class IncomingReply : std::int32_t { accepted, cancelled, use_browser };
enum class PowerAction : std::int32_t { nothing, exit_app, sleep, shut_down };
enum class StartMode : std::int32_t { now, paused, scheduled };

// Name and number of values of each enum; the name appears in the decoder's
// "Invalid variant for <name>: <index>" text.
template <class E>
struct EnumInfo;
// count bounds the indexes the decoder accepts to 0 through count-1. For PowerAction, count 4
// makes index 4 fail with "Invalid variant for PowerAction: 4", and index -1 fails the same way. A
// count that disagrees with the enum either rejects a real value or accepts an index that has no
// enumerator.
template <>
struct EnumInfo<Category> {
    static constexpr std::string_view name = "Category";
    static constexpr std::int32_t count = 6;
};
template <>
struct EnumInfo<ChecksumKind> {
    static constexpr std::string_view name = "ChecksumKind";
    static constexpr std::int32_t count = 3;
};
template <>
struct EnumInfo<DownloadKind> {
    static constexpr std::string_view name = "DownloadKind";
    static constexpr std::int32_t count = 3;
};
template <>
struct EnumInfo<DownloadStatus> {
    static constexpr std::string_view name = "DownloadStatus";
    static constexpr std::int32_t count = 6;
};
template <>
struct EnumInfo<IncomingKind> {
    static constexpr std::string_view name = "IncomingKind";
    static constexpr std::int32_t count = 2;
};
template <>
struct EnumInfo<IncomingReply> {
    static constexpr std::string_view name = "IncomingReply";
    static constexpr std::int32_t count = 3;
};
template <>
struct EnumInfo<PowerAction> {
    static constexpr std::string_view name = "PowerAction";
    static constexpr std::int32_t count = 4;
};
template <>
struct EnumInfo<StartMode> {
    static constexpr std::string_view name = "StartMode";
    static constexpr std::int32_t count = 3;
};

// Satisfied only by types that have an EnumInfo specialisation with a count, so a new enum without
// one is not treated as an API enum.
template <class T>
concept ApiEnum = requires {
    EnumInfo<T>::count;
};

struct HttpHeader {
    std::string name;
    std::string value;

    // Templated on Self so the same list serves a const record, yielding const references for
    // encoding, and a mutable one, yielding references the decoder assigns through. A field left
    // out of this list is neither written nor read.
    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.name, r.value);
    }
    // Compares every member; the round-trip tests rely on it to confirm that decoding restores
    // each field.
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct DownloadItem {
    std::int64_t id = 0;
    std::string url;
    std::string file_name;
    std::string save_dir;
    Category category = Category::other;
    DownloadKind kind = DownloadKind::file;
    DownloadStatus status = DownloadStatus::queued;
    std::int64_t downloaded = 0;
    // Each optional field costs one presence byte, followed by the value only when it is present,
    // so total, error, completed_at and retry_at make the encoded size of an item vary.
    std::optional<std::int64_t> total;
    std::int64_t speed = 0;
    std::uint32_t connections = 0;
    bool resumable = false;
    std::optional<std::string> error;
    std::int64_t speed_limit = 0;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> completed_at;
    bool converting = false;
    std::optional<std::int64_t> retry_at;

    template <class Self>
    static auto tie(Self& r) {
        // This order matches the declarations, which also fix the order of positional aggregate
        // initialisation used by the tests. Changing one order without the other makes positional
        // initialisers and the wire disagree.
        return std::tie(r.id, r.url, r.file_name, r.save_dir, r.category, r.kind, r.status,
                        r.downloaded, r.total, r.speed, r.connections, r.resumable, r.error,
                        r.speed_limit, r.added_at, r.completed_at, r.converting, r.retry_at);
    }
    friend bool operator==(const DownloadItem&, const DownloadItem&) = default;
};

struct StreamVariant {
    std::string url;
    std::string label;
    std::int64_t bitrate = 0;
    std::optional<std::uint32_t> height;  // absent: audio only

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.url, r.label, r.bitrate, r.height);
    }
    friend bool operator==(const StreamVariant&, const StreamVariant&) = default;
};

struct UrlInfo {
    std::string url;
    std::string file_name;
    std::optional<std::int64_t> size;
    bool resumable = false;
    Category category = Category::other;
    std::string save_dir;
    DownloadKind kind = DownloadKind::file;
    // A list is encoded as a four-byte count followed by each StreamVariant through its own tie.
    std::vector<StreamVariant> variants;
    std::optional<double> duration;
    std::optional<std::uint32_t> segments;
    bool encrypted = false;
    bool needs_tools = false;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.url, r.file_name, r.size, r.resumable, r.category, r.save_dir, r.kind,
                        r.variants, r.duration, r.segments, r.encrypted, r.needs_tools);
    }
    friend bool operator==(const UrlInfo&, const UrlInfo&) = default;
};

struct UpdateInfo {
    std::string version;
    std::string page_url;
    std::optional<std::string> download_url;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.version, r.page_url, r.download_url);
    }
    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct IncomingRequest {
    std::int64_t id = 0;  // 0: no reply expected
    IncomingKind kind = IncomingKind::download;
    std::string url;
    std::optional<std::string> file_name;
    std::vector<HttpHeader> headers;
    std::optional<std::int64_t> size;
    bool browser_can_download = false;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.id, r.kind, r.url, r.file_name, r.headers, r.size,
                        r.browser_can_download);
    }
    friend bool operator==(const IncomingRequest&, const IncomingRequest&) = default;
};

struct BrowserIntegration {
    std::vector<std::string> browsers;  // in the order Chrome, Edge, Brave, Chromium
    std::string host_path;
    std::string extension_id;
    std::optional<std::string> error;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.browsers, r.host_path, r.extension_id, r.error);
    }
    friend bool operator==(const BrowserIntegration&, const BrowserIntegration&) = default;
};

struct ToolInstallProgress {
    std::string tool;  // empty while starting and in the final item
    std::int64_t received = 0;
    std::optional<std::int64_t> total;
    bool done = false;
    std::optional<std::string> error;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.tool, r.received, r.total, r.done, r.error);
    }
    friend bool operator==(const ToolInstallProgress&, const ToolInstallProgress&) = default;
};

struct Schedule {
    bool enabled = false;
    // Worked values: 120 is 02:00, and the stop_minute default of 480 is 08:00. A days value of
    // 127 sets all seven bits, meaning every day.
    std::uint32_t start_minute = 120;  // minute of the day
    std::uint32_t days = 127;          // bit 0 Monday to bit 6 Sunday
    bool stop_enabled = false;
    std::uint32_t stop_minute = 480;
    PowerAction when_done = PowerAction::nothing;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.enabled, r.start_minute, r.days, r.stop_enabled, r.stop_minute,
                        r.when_done);
    }
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The member initialisers are the values of `settings_default` and `schedule_default`.
struct Settings {
    std::string download_dir;
    bool sort_by_category = true;
    std::uint32_t max_connections = 8;
    std::uint32_t max_parallel = 3;
    bool close_to_tray = true;
    bool notify_on_complete = true;
    bool monitor_clipboard = true;
    bool limit_speed = false;
    // 1048576 is 2^20, written as eight bytes like every int64.
    std::int64_t speed_limit = 1048576;
    // The nested Schedule is encoded inline between speed_limit and auto_retry, with no length or
    // marker of its own.
    Schedule schedule;
    bool auto_retry = true;
    std::string proxy;
    bool run_at_startup = false;
    bool convert_ts_to_mp4 = true;
    std::string ffmpeg_path;
    bool check_updates = true;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.download_dir, r.sort_by_category, r.max_connections, r.max_parallel,
                        r.close_to_tray, r.notify_on_complete, r.monitor_clipboard, r.limit_speed,
                        r.speed_limit, r.schedule, r.auto_retry, r.proxy, r.run_at_startup,
                        r.convert_ts_to_mp4, r.ffmpeg_path, r.check_updates);
    }
    friend bool operator==(const Settings&, const Settings&) = default;
};

struct VideoToolsInfo {
    std::optional<std::string> yt_dlp;
    std::optional<std::string> deno;
    std::optional<std::string> ffmpeg;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.yt_dlp, r.deno, r.ffmpeg);
    }
    friend bool operator==(const VideoToolsInfo&, const VideoToolsInfo&) = default;
};

// What follows the text of an error reply to update_settings: the setting it refused, by its
// snake-case field name (as in Settings), or none when the failure is about no one setting.
struct SettingsRefusal {
    std::optional<std::string> field;

    template <class Self>
    static auto tie(Self& r) {
        return std::tie(r.field);
    }
    friend bool operator==(const SettingsRefusal&, const SettingsRefusal&) = default;
};

// Satisfied by any type whose static tie accepts a mutable reference to that type; generic code
// uses it to choose the record path.
template <class T>
concept ApiRecord = requires(T& r) {
    T::tie(r);
};

// These return value-initialised records. The codec tests compare their encodings with fixed
// bytes, so changing a member initialiser changes both the defaults and those expected bytes.
inline Schedule default_schedule() {
    return Schedule{};
}
inline Settings default_settings() {
    return Settings{};
}

}  // namespace quillmar::engine::api
