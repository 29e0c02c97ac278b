#pragma once
// The bodies of the API functions that add, list and change downloads and control their runs,
// and their entries in the bridge's table.
//
// The frame has made the manager check before any of these runs; each still looks at the slot
// itself and answers "download manager is not initialized" when it is empty.
// Sync functions: the UI's thread. Tasks (move_download, shutdown): the bridge's io_context,
// their work on the manager's runtime.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/api/functions.hpp"
#include "engine/api/records.hpp"
#include "engine/bridge/topics.hpp"

namespace quillmar::engine::bridge {

// ---- adding and listing (UI thread) ------------------------------------------------------------
// Decides the link, kind, name and folder of a new download and enters it; returns its id.
// Errors: "not a valid URL: <text>", "unsupported URL scheme: <scheme>", the store's error.
Result<std::int64_t> add_download(std::string url, std::optional<std::string> file_name,
                                  std::optional<std::string> save_dir, api::StartMode start,
                                  api::DownloadKind kind, std::vector<api::HttpHeader> headers);
Result<std::vector<api::DownloadItem>> list_downloads();

// ---- a download's files (UI thread; move_download is a task) -----------------------------------
Result<void> remove_download(std::int64_t id, bool delete_files);
Result<void> rename_download(std::int64_t id, std::string name);
Result<void> set_download_url(std::int64_t id, std::string url);
asio::awaitable<Result<void>> move_download(std::int64_t id, std::string folder);

// ---- run control (UI thread; shutdown is a task) -----------------------------------------------
Result<void> pause_download(std::int64_t id);
Result<void> resume_download(std::int64_t id);
Result<void> restart_download(std::int64_t id);
Result<void> set_scheduled(std::int64_t id, bool scheduled);
Result<void> set_speed_limit(std::int64_t id, std::int64_t bytes_per_second);
Result<void> start_schedule_now();
// Stops every running download and waits (at most 5 s) until their tasks have recorded it.
asio::awaitable<Result<void>> shutdown();

// clang-format off
template <> struct Topic<api::fn::add_download> {
    static constexpr HandlerFor<api::fn::add_download> function = &add_download; };
template <> struct Topic<api::fn::list_downloads> {
    static constexpr HandlerFor<api::fn::list_downloads> function = &list_downloads; };
template <> struct Topic<api::fn::remove_download> {
    static constexpr HandlerFor<api::fn::remove_download> function = &remove_download; };
template <> struct Topic<api::fn::rename_download> {
    static constexpr HandlerFor<api::fn::rename_download> function = &rename_download; };
template <> struct Topic<api::fn::set_download_url> {
    static constexpr HandlerFor<api::fn::set_download_url> function = &set_download_url; };
template <> struct Topic<api::fn::move_download> {
    static constexpr HandlerFor<api::fn::move_download> function = &move_download; };
template <> struct Topic<api::fn::pause_download> {
    static constexpr HandlerFor<api::fn::pause_download> function = &pause_download; };
template <> struct Topic<api::fn::resume_download> {
    static constexpr HandlerFor<api::fn::resume_download> function = &resume_download; };
template <> struct Topic<api::fn::restart_download> {
    static constexpr HandlerFor<api::fn::restart_download> function = &restart_download; };
template <> struct Topic<api::fn::set_scheduled> {
    static constexpr HandlerFor<api::fn::set_scheduled> function = &set_scheduled; };
template <> struct Topic<api::fn::set_speed_limit> {
    static constexpr HandlerFor<api::fn::set_speed_limit> function = &set_speed_limit; };
template <> struct Topic<api::fn::start_schedule_now> {
    static constexpr HandlerFor<api::fn::start_schedule_now> function = &start_schedule_now; };
template <> struct Topic<api::fn::shutdown> {
    static constexpr HandlerFor<api::fn::shutdown> function = &shutdown; };
// clang-format on

}  // namespace quillmar::engine::bridge
