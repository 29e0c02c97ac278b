#pragma once
// The table of API functions that the UI calls by number. Both halves take ids, modes and
// argument lists from here, and its bytes feed the API content hash. A function's id is the
// 1-based position of its name in byte-wise ascending order; the checks at the end of this file
// keep the table in that order, so adding or renaming a function renumbers the ones behind it.
// Compile-time constants only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/api/records.hpp"

namespace quillmar::engine::api {

// The first byte of every message from the engine.
enum class ReplyAction : std::uint8_t { success = 0, error = 1, close_stream = 2, panic = 3 };

enum class Mode : std::uint8_t {
    sync,    // bridge_dispatch_sync, runs on the caller's thread
    task,    // bridge_dispatch_async, a task on the bridge's io_context awaiting manager work
    job,     // bridge_dispatch_async, a job on the bridge's worker pool
    stream,  // a job whose argument is the port of a stream
};

inline constexpr bool can_fail = true;
inline constexpr bool cannot_fail = false;
inline constexpr bool needs_manager = true;
inline constexpr bool no_manager = false;

// Success is the type of the success value (void for unit); Args the argument types in wire
// order. A stream's only argument is the sink: the decimal text of the stream's port.
template <std::int32_t Id, Mode M, bool CanFail, bool NeedsManager, class S, class... A>
struct Function {
    static constexpr std::int32_t id = Id;
    static constexpr Mode mode = M;
    static constexpr bool fails = CanFail;
    static constexpr bool uses_manager = NeedsManager;
    using Success = S;
    using Args = std::tuple<A...>;
};

// A function whose error reply carries, after the error's text, a record of its ErrorDetail type.
template <class Fn>
concept HasErrorDetail = requires {
    typename Fn::ErrorDetail;
};

template <std::int32_t Id, class ItemType>
struct StreamFunction : Function<Id, Mode::stream, can_fail, needs_manager, void, std::string> {
    using Item = ItemType;
};

using String = std::string;
using OptString = std::optional<std::string>;
using Headers = std::vector<HttpHeader>;

namespace fn {

// clang-format off
struct add_download : Function<1, Mode::sync, can_fail, needs_manager, std::int64_t,
                               String, OptString, OptString, StartMode, DownloadKind, Headers> {
    static constexpr std::string_view name = "add_download";
    static constexpr std::array<std::string_view, 6> arg_names{
        "url", "file_name", "save_dir", "start", "kind", "headers"};
};
// The links of a batch, added in order as add_download adds each with no file name and no
// headers; the result holds the error text of every link that was refused, in order.
struct add_downloads : Function<2, Mode::sync, can_fail, needs_manager, std::vector<String>,
                                std::vector<String>, OptString, StartMode, DownloadKind> {
    static constexpr std::string_view name = "add_downloads";
    static constexpr std::array<std::string_view, 4> arg_names{"urls", "save_dir", "start", "kind"};
};
struct app_version : Function<3, Mode::sync, cannot_fail, no_manager, String> {
    static constexpr std::string_view name = "app_version";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct check_for_update : Function<4, Mode::task, can_fail, needs_manager,
                                   std::optional<UpdateInfo>> {
    static constexpr std::string_view name = "check_for_update";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
// Fails when the runtime folder or the data folder cannot be used; false when another program
// runs for this user or holds the data folder.
struct claim_single_instance : Function<5, Mode::sync, can_fail, no_manager, bool, String> {
    static constexpr std::string_view name = "claim_single_instance";
    static constexpr std::array<std::string_view, 1> arg_names{"data_dir"};
};
struct file_checksum : Function<6, Mode::task, can_fail, needs_manager, String,
                                std::int64_t, ChecksumKind> {
    static constexpr std::string_view name = "file_checksum";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "kind"};
};
// Needs no manager, but uses it when present.
struct find_ffmpeg : Function<7, Mode::sync, cannot_fail, no_manager, OptString, String> {
    static constexpr std::string_view name = "find_ffmpeg";
    static constexpr std::array<std::string_view, 1> arg_names{"path"};
};
struct forward_to_running_app : Function<8, Mode::sync, cannot_fail, no_manager, bool> {
    static constexpr std::string_view name = "forward_to_running_app";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct get_settings : Function<9, Mode::sync, can_fail, needs_manager, Settings> {
    static constexpr std::string_view name = "get_settings";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct get_when_done : Function<10, Mode::sync, can_fail, needs_manager, PowerAction> {
    static constexpr std::string_view name = "get_when_done";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct init_app : Function<11, Mode::job, cannot_fail, no_manager, void> {
    static constexpr std::string_view name = "init_app";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
// Fills the manager slot, so it cannot need it.
struct init_manager : Function<12, Mode::sync, can_fail, no_manager, OptString, String, String> {
    static constexpr std::string_view name = "init_manager";
    static constexpr std::array<std::string_view, 2> arg_names{"data_dir", "downloads_dir"};
};
struct install_video_tools : StreamFunction<13, ToolInstallProgress> {
    static constexpr std::string_view name = "install_video_tools";
    static constexpr std::array<std::string_view, 1> arg_names{"sink"};
};
struct list_downloads : Function<14, Mode::sync, can_fail, needs_manager,
                                 std::vector<DownloadItem>> {
    static constexpr std::string_view name = "list_downloads";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct move_download : Function<15, Mode::task, can_fail, needs_manager, void,
                                std::int64_t, String> {
    static constexpr std::string_view name = "move_download";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "folder"};
};
struct pause_download : Function<16, Mode::sync, can_fail, needs_manager, void, std::int64_t> {
    static constexpr std::string_view name = "pause_download";
    static constexpr std::array<std::string_view, 1> arg_names{"id"};
};
struct pause_downloads : Function<17, Mode::sync, can_fail, needs_manager, void,
                                  std::vector<std::int64_t>> {
    static constexpr std::string_view name = "pause_downloads";
    static constexpr std::array<std::string_view, 1> arg_names{"ids"};
};
struct perform_power_action : Function<18, Mode::sync, can_fail, no_manager, void,
                                       PowerAction> {
    static constexpr std::string_view name = "perform_power_action";
    static constexpr std::array<std::string_view, 1> arg_names{"action"};
};
struct power_action_default : Function<19, Mode::job, cannot_fail, no_manager, PowerAction> {
    static constexpr std::string_view name = "power_action_default";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct probe_url : Function<20, Mode::task, can_fail, needs_manager, UrlInfo,
                            String, Headers, OptString> {
    static constexpr std::string_view name = "probe_url";
    static constexpr std::array<std::string_view, 3> arg_names{"url", "headers", "file_name"};
};
struct register_browser_integration : Function<21, Mode::sync, can_fail, needs_manager,
                                               BrowserIntegration> {
    static constexpr std::string_view name = "register_browser_integration";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct remove_download : Function<22, Mode::sync, can_fail, needs_manager, void,
                                  std::int64_t, bool> {
    static constexpr std::string_view name = "remove_download";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "delete_files"};
};
// A task: deleting the files of thousands of downloads takes a while.
struct remove_downloads : Function<23, Mode::task, can_fail, needs_manager, void,
                                   std::vector<std::int64_t>, bool> {
    static constexpr std::string_view name = "remove_downloads";
    static constexpr std::array<std::string_view, 2> arg_names{"ids", "delete_files"};
};
struct rename_download : Function<24, Mode::sync, can_fail, needs_manager, void,
                                  std::int64_t, String> {
    static constexpr std::string_view name = "rename_download";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "name"};
};
struct respond_incoming : Function<25, Mode::sync, cannot_fail, no_manager, void,
                                   std::int64_t, IncomingReply> {
    static constexpr std::string_view name = "respond_incoming";
    static constexpr std::array<std::string_view, 2> arg_names{"request_id", "reply"};
};
struct restart_download : Function<26, Mode::sync, can_fail, needs_manager, void, std::int64_t> {
    static constexpr std::string_view name = "restart_download";
    static constexpr std::array<std::string_view, 1> arg_names{"id"};
};
struct resume_download : Function<27, Mode::sync, can_fail, needs_manager, void, std::int64_t> {
    static constexpr std::string_view name = "resume_download";
    static constexpr std::array<std::string_view, 1> arg_names{"id"};
};
struct resume_downloads : Function<28, Mode::sync, can_fail, needs_manager, void,
                                   std::vector<std::int64_t>> {
    static constexpr std::string_view name = "resume_downloads";
    static constexpr std::array<std::string_view, 1> arg_names{"ids"};
};
struct schedule_default : Function<29, Mode::job, cannot_fail, no_manager, Schedule> {
    static constexpr std::string_view name = "schedule_default";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct set_download_url : Function<30, Mode::sync, can_fail, needs_manager, void,
                                   std::int64_t, String> {
    static constexpr std::string_view name = "set_download_url";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "url"};
};
struct set_scheduled : Function<31, Mode::sync, can_fail, needs_manager, void,
                                std::int64_t, bool> {
    static constexpr std::string_view name = "set_scheduled";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "scheduled"};
};
struct set_scheduled_downloads : Function<32, Mode::sync, can_fail, needs_manager, void,
                                          std::vector<std::int64_t>, bool> {
    static constexpr std::string_view name = "set_scheduled_downloads";
    static constexpr std::array<std::string_view, 2> arg_names{"ids", "scheduled"};
};
struct set_speed_limit : Function<33, Mode::sync, can_fail, needs_manager, void,
                                  std::int64_t, std::int64_t> {
    static constexpr std::string_view name = "set_speed_limit";
    static constexpr std::array<std::string_view, 2> arg_names{"id", "bytes_per_second"};
};
struct set_speed_limits : Function<34, Mode::sync, can_fail, needs_manager, void,
                                   std::vector<std::int64_t>, std::int64_t> {
    static constexpr std::string_view name = "set_speed_limits";
    static constexpr std::array<std::string_view, 2> arg_names{"ids", "bytes_per_second"};
};
struct set_when_done : Function<35, Mode::sync, can_fail, needs_manager, void, PowerAction> {
    static constexpr std::string_view name = "set_when_done";
    static constexpr std::array<std::string_view, 1> arg_names{"action"};
};
struct settings_default : Function<36, Mode::job, cannot_fail, no_manager, Settings> {
    static constexpr std::string_view name = "settings_default";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct shutdown : Function<37, Mode::task, can_fail, needs_manager, void> {
    static constexpr std::string_view name = "shutdown";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct start_schedule_now : Function<38, Mode::sync, can_fail, needs_manager, void> {
    static constexpr std::string_view name = "start_schedule_now";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
// Its error reply carries a SettingsRefusal after the text.
struct update_settings : Function<39, Mode::sync, can_fail, needs_manager, void, Settings> {
    static constexpr std::string_view name = "update_settings";
    static constexpr std::array<std::string_view, 1> arg_names{"settings"};
    using ErrorDetail = SettingsRefusal;
};
struct video_tools_info : Function<40, Mode::sync, can_fail, needs_manager, VideoToolsInfo> {
    static constexpr std::string_view name = "video_tools_info";
    static constexpr std::array<std::string_view, 0> arg_names{};
};
struct watch_downloads : StreamFunction<41, std::vector<DownloadItem>> {
    static constexpr std::string_view name = "watch_downloads";
    static constexpr std::array<std::string_view, 1> arg_names{"sink"};
};
struct watch_incoming : StreamFunction<42, IncomingRequest> {
    static constexpr std::string_view name = "watch_incoming";
    static constexpr std::array<std::string_view, 1> arg_names{"sink"};
};
struct watch_power_actions : StreamFunction<43, PowerAction> {
    static constexpr std::string_view name = "watch_power_actions";
    static constexpr std::array<std::string_view, 1> arg_names{"sink"};
};
// clang-format on

}  // namespace fn

// Every API function, in id order.
using AllFunctions = std::tuple<
    fn::add_download, fn::add_downloads, fn::app_version, fn::check_for_update,
    fn::claim_single_instance, fn::file_checksum, fn::find_ffmpeg, fn::forward_to_running_app,
    fn::get_settings, fn::get_when_done, fn::init_app, fn::init_manager, fn::install_video_tools,
    fn::list_downloads, fn::move_download, fn::pause_download, fn::pause_downloads,
    fn::perform_power_action, fn::power_action_default, fn::probe_url,
    fn::register_browser_integration, fn::remove_download, fn::remove_downloads,
    fn::rename_download, fn::respond_incoming, fn::restart_download, fn::resume_download,
    fn::resume_downloads, fn::schedule_default, fn::set_download_url, fn::set_scheduled,
    fn::set_scheduled_downloads, fn::set_speed_limit, fn::set_speed_limits, fn::set_when_done,
    fn::settings_default, fn::shutdown, fn::start_schedule_now, fn::update_settings,
    fn::video_tools_info, fn::watch_downloads, fn::watch_incoming, fn::watch_power_actions>;

inline constexpr std::int32_t function_count = std::tuple_size_v<AllFunctions>;

struct FunctionInfo {
    std::int32_t id;
    std::string_view name;
    Mode mode;
    bool can_fail;
    bool needs_manager;
    std::int32_t argument_count;
};

namespace detail {
template <class... F>
constexpr std::array<FunctionInfo, sizeof...(F)> make_function_table(std::tuple<F...>*) {
    return {FunctionInfo{F::id, F::name, F::mode, F::fails, F::uses_manager,
                         static_cast<std::int32_t>(std::tuple_size_v<typename F::Args>)}...};
}

constexpr bool table_in_order(const auto& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].id != static_cast<std::int32_t>(i + 1)) {
            return false;
        }
        // string_view compares char by char as unsigned bytes: byte-wise ascending order.
        if (i > 0 && !(table[i - 1].name < table[i].name)) {
            return false;
        }
    }
    return true;
}
}  // namespace detail

inline constexpr std::array<FunctionInfo, function_count> function_table =
    detail::make_function_table(static_cast<AllFunctions*>(nullptr));

static_assert(function_count == 43);
static_assert(detail::table_in_order(function_table),
              "ids must be the 1-based positions of the names in byte-wise ascending order");

// The entry for a function id, or nullptr outside 1 to 43.
constexpr const FunctionInfo* find_function(std::int32_t id) {
    if (id < 1 || id > function_count) {
        return nullptr;
    }
    return &function_table[static_cast<std::size_t>(id - 1)];
}

}  // namespace quillmar::engine::api
