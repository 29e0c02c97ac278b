#pragma once
// The engine API wrappers: one function per engine API function, named as the function in
// camelCase. Each forwards to the initialised binding (EngineLib); called before
// EngineLib::init has completed, it fails with the not-initialised state error and sends
// nothing. Synchronous functions return their result; asynchronous ones a future completed on
// the UI thread; stream functions their stream at once. UI thread only.

#include <QFuture>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/src/api/api_error.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"

namespace quillmar::ui::api {

ApiResult<std::int64_t> addDownload(const QString& url, const std::optional<QString>& fileName,
                                    const std::optional<QString>& saveDir, StartMode start,
                                    DownloadKind kind, const std::vector<HttpHeader>& headers);
ApiResult<QString> appVersion();
QFuture<ApiResult<std::optional<UpdateInfo>>> checkForUpdate();
ApiResult<bool> claimSingleInstance();
QFuture<ApiResult<QString>> fileChecksum(std::int64_t id, ChecksumKind kind);
ApiResult<std::optional<QString>> findFfmpeg(const QString& path);
ApiResult<bool> forwardToRunningApp();
ApiResult<Settings> getSettings();
ApiResult<PowerAction> getWhenDone();
ApiResult<void> initManager(const QString& dataDir, const QString& downloadsDir);
Stream<ToolInstallProgress> installVideoTools();
ApiResult<std::vector<DownloadItem>> listDownloads();
QFuture<ApiResult<void>> moveDownload(std::int64_t id, const QString& folder);
ApiResult<void> pauseDownload(std::int64_t id);
ApiResult<void> performPowerAction(PowerAction action);
QFuture<ApiResult<PowerAction>> powerActionDefault();
QFuture<ApiResult<UrlInfo>> probeUrl(const QString& url, const std::vector<HttpHeader>& headers,
                                     const std::optional<QString>& fileName);
ApiResult<BrowserIntegration> registerBrowserIntegration();
ApiResult<void> removeDownload(std::int64_t id, bool deleteFiles);
ApiResult<void> renameDownload(std::int64_t id, const QString& name);
ApiResult<void> respondIncoming(std::int64_t requestId, IncomingReply reply);
ApiResult<void> restartDownload(std::int64_t id);
ApiResult<void> resumeDownload(std::int64_t id);
QFuture<ApiResult<Schedule>> scheduleDefault();
ApiResult<void> setDownloadUrl(std::int64_t id, const QString& url);
ApiResult<void> setScheduled(std::int64_t id, bool scheduled);
ApiResult<void> setSpeedLimit(std::int64_t id, std::int64_t bytesPerSecond);
ApiResult<void> setWhenDone(PowerAction action);
QFuture<ApiResult<Settings>> settingsDefault();
QFuture<ApiResult<void>> shutdown();
ApiResult<void> startScheduleNow();
ApiResult<void> updateSettings(const Settings& settings);
ApiResult<VideoToolsInfo> videoToolsInfo();
Stream<std::vector<DownloadItem>> watchDownloads();
Stream<IncomingRequest> watchIncoming();
Stream<PowerAction> watchPowerActions();

}  // namespace quillmar::ui::api
