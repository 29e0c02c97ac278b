/*
 * Free functions in ui::api, each fetching the process's binding through
 * EngineLib::instance().api() and, when it exists, forwarding its arguments unchanged to the call
 * handler's member of the same name. Before EngineLib::init has succeeded, each returns the
 * not-initialised state error in the shape its caller expects. That is an unexpected value for a
 * direct result, an already-finished future for a future, and a failed stream for a stream. No
 * handler member is called in that case. The functions keep no state of their own beyond the
 * binding singleton.
 */
#include "app/src/api/manager.hpp"

#include "app/src/api/call_handler.hpp"
#include "app/src/api/engine_lib.hpp"

namespace quillmar::ui::api {

// The optional and list parameters are forwarded by const reference as given; with no binding none
// of them is looked at.
ApiResult<std::int64_t> addDownload(const QString& url, const std::optional<QString>& fileName,
                                    const std::optional<QString>& saveDir, StartMode start,
                                    DownloadKind kind, const std::vector<HttpHeader>& headers) {
    // api() fails until open has stored a CallHandler, so this check keeps a call made before
    // initialisation from going further.
    auto binding = EngineLib::instance().api();
    if (!binding) {
        // binding is a named lvalue, so its error is copied into the unexpected value; the text is
        // the one from notInitializedError.
        return std::unexpected(binding.error());
    }
    return (*binding)->addDownload(url, fileName, saveDir, start, kind, headers);
}

ApiResult<QString> appVersion() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->appVersion();
}

// Even the not-initialised failure arrives through a future here, so a caller handles both
// outcomes in one continuation.
QFuture<ApiResult<std::optional<UpdateInfo>>> checkForUpdate() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        // readyFuture starts, fills and finishes a promise at once. The returned future is
        // therefore already finished, and a continuation attached later still runs with the error.
        return readyFuture<std::optional<UpdateInfo>>(std::unexpected(binding.error()));
    }
    return (*binding)->checkForUpdate();
}

ApiResult<bool> claimSingleInstance() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->claimSingleInstance();
}

QFuture<ApiResult<QString>> fileChecksum(std::int64_t id, ChecksumKind kind) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<QString>(std::unexpected(binding.error()));
    }
    return (*binding)->fileChecksum(id, kind);
}

ApiResult<std::optional<QString>> findFfmpeg(const QString& path) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->findFfmpeg(path);
}

ApiResult<bool> forwardToRunningApp() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->forwardToRunningApp();
}

ApiResult<Settings> getSettings() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->getSettings();
}

ApiResult<PowerAction> getWhenDone() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->getWhenDone();
}

// The result is void, so success is an empty expected value and only the error branch carries
// data.
ApiResult<void> initManager(const QString& dataDir, const QString& downloadsDir) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->initManager(dataDir, downloadsDir);
}

// A stream function takes no parameters here. With no binding the caller still gets a Stream
// object, one already failed with the state error.
Stream<ToolInstallProgress> installVideoTools() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        // No port is opened on this path: the failed stream is built from the error alone.
        return Stream<ToolInstallProgress>::failed(binding.error());
    }
    return (*binding)->installVideoTools();
}

ApiResult<std::vector<DownloadItem>> listDownloads() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->listDownloads();
}

QFuture<ApiResult<void>> moveDownload(std::int64_t id, const QString& folder) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<void>(std::unexpected(binding.error()));
    }
    return (*binding)->moveDownload(id, folder);
}

ApiResult<void> pauseDownload(std::int64_t id) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->pauseDownload(id);
}

ApiResult<void> performPowerAction(PowerAction action) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->performPowerAction(action);
}

QFuture<ApiResult<PowerAction>> powerActionDefault() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<PowerAction>(std::unexpected(binding.error()));
    }
    return (*binding)->powerActionDefault();
}

// The parameter order is url, headers, fileName, unlike addDownload's order; they are forwarded in
// the order they arrive.
QFuture<ApiResult<UrlInfo>> probeUrl(const QString& url, const std::vector<HttpHeader>& headers,
                                     const std::optional<QString>& fileName) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<UrlInfo>(std::unexpected(binding.error()));
    }
    return (*binding)->probeUrl(url, headers, fileName);
}

ApiResult<BrowserIntegration> registerBrowserIntegration() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->registerBrowserIntegration();
}

ApiResult<void> removeDownload(std::int64_t id, bool deleteFiles) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->removeDownload(id, deleteFiles);
}

ApiResult<void> renameDownload(std::int64_t id, const QString& name) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->renameDownload(id, name);
}

ApiResult<void> respondIncoming(std::int64_t requestId, IncomingReply reply) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->respondIncoming(requestId, reply);
}

ApiResult<void> restartDownload(std::int64_t id) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->restartDownload(id);
}

ApiResult<void> resumeDownload(std::int64_t id) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->resumeDownload(id);
}

QFuture<ApiResult<Schedule>> scheduleDefault() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<Schedule>(std::unexpected(binding.error()));
    }
    return (*binding)->scheduleDefault();
}

ApiResult<void> setDownloadUrl(std::int64_t id, const QString& url) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->setDownloadUrl(id, url);
}

ApiResult<void> setScheduled(std::int64_t id, bool scheduled) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->setScheduled(id, scheduled);
}

// bytesPerSecond is not range-checked here, so zero or negative values reach the handler
// unchanged.
ApiResult<void> setSpeedLimit(std::int64_t id, std::int64_t bytesPerSecond) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->setSpeedLimit(id, bytesPerSecond);
}

ApiResult<void> setWhenDone(PowerAction action) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->setWhenDone(action);
}

QFuture<ApiResult<Settings>> settingsDefault() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<Settings>(std::unexpected(binding.error()));
    }
    return (*binding)->settingsDefault();
}

// Before initialisation, a caller awaiting shutdown gets the state error at once, not a pending
// future.
QFuture<ApiResult<void>> shutdown() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return readyFuture<void>(std::unexpected(binding.error()));
    }
    return (*binding)->shutdown();
}

ApiResult<void> startScheduleNow() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->startScheduleNow();
}

// The whole Settings record is passed by const reference; nothing here compares it with the
// current settings.
ApiResult<void> updateSettings(const Settings& settings) {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->updateSettings(settings);
}

ApiResult<VideoToolsInfo> videoToolsInfo() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    return (*binding)->videoToolsInfo();
}

// A missing binding yields a failed stream of the same item type the successful path returns.
Stream<std::vector<DownloadItem>> watchDownloads() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return Stream<std::vector<DownloadItem>>::failed(binding.error());
    }
    return (*binding)->watchDownloads();
}

Stream<IncomingRequest> watchIncoming() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return Stream<IncomingRequest>::failed(binding.error());
    }
    return (*binding)->watchIncoming();
}

// Same shape as watchIncoming; only the item type, PowerAction, differs.
Stream<PowerAction> watchPowerActions() {
    auto binding = EngineLib::instance().api();
    if (!binding) {
        return Stream<PowerAction>::failed(binding.error());
    }
    return (*binding)->watchPowerActions();
}

}  // namespace quillmar::ui::api
