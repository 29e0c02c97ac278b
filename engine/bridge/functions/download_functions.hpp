#pragma once
// The bodies of the API functions that add, list and change downloads and control their runs;
// function_bodies.hpp binds them to the table.
//
// The frame has made the manager check before any of these runs; each still looks at the slot
// itself and answers "download manager is not initialized" when it is empty.
// Sync functions: the UI's thread. Tasks (move_download, remove_downloads, shutdown): the
// bridge's io_context,
// their work on the manager's runtime.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// ---- adding and listing (UI thread) ------------------------------------------------------------
// Decides the link, kind, name and folder of a new download and enters it; returns its id.
// Errors: "not a valid URL: <text>", "unsupported URL scheme: <scheme>", the store's error.
Result<std::int64_t> add_download(std::string url, std::optional<std::string> file_name,
                                  std::optional<std::string> save_dir, api::StartMode start,
                                  api::DownloadKind kind, std::vector<api::HttpHeader> headers);
// Each link as add_download adds it with no file name and no headers, all in one batch; the
// error texts of the links that were refused, in order.
Result<std::vector<std::string>> add_downloads(std::vector<std::string> urls,
                                               std::optional<std::string> save_dir,
                                               api::StartMode start, api::DownloadKind kind);
Result<std::vector<api::DownloadItem>> list_downloads();

// ---- a download's files (UI thread; move_download is a task) -----------------------------------
Result<void> remove_download(std::int64_t id, bool delete_files);
// The removal of many as one; its work, files included, runs on the manager's blocking pool.
asio::awaitable<Result<void>> remove_downloads(std::vector<std::int64_t> ids, bool delete_files);
Result<void> rename_download(std::int64_t id, std::string name);
Result<void> set_download_url(std::int64_t id, std::string url);
asio::awaitable<Result<void>> move_download(std::int64_t id, std::string folder);

// ---- run control (UI thread; shutdown is a task) -----------------------------------------------
Result<void> pause_download(std::int64_t id);
Result<void> resume_download(std::int64_t id);
Result<void> pause_downloads(std::vector<std::int64_t> ids);
Result<void> resume_downloads(std::vector<std::int64_t> ids);
Result<void> restart_download(std::int64_t id);
Result<void> set_scheduled(std::int64_t id, bool scheduled);
Result<void> set_speed_limit(std::int64_t id, std::int64_t bytes_per_second);
Result<void> set_scheduled_downloads(std::vector<std::int64_t> ids, bool scheduled);
Result<void> set_speed_limits(std::vector<std::int64_t> ids, std::int64_t bytes_per_second);
Result<void> start_schedule_now();
// Stops every running download and waits (at most 5 s) until their tasks have recorded it.
asio::awaitable<Result<void>> shutdown();

}  // namespace quillmar::engine::bridge
