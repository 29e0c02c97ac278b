#pragma once
// The binding to the engine library: EngineLib loads libquillmar_bridge.so with dlopen, checks
// the API content hash, hands the engine the UI's ports and runs `init_app`; EngineLibApiImpl
// then offers one method per API function. Nothing here is usable before EngineLib::init has
// succeeded. UI thread only.

#include <QFuture>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/api/api_error.hpp"
#include "app/src/api/call_handler.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"

namespace quillmar::ui {

class EngineLibApiImpl {
  public:
    explicit EngineLibApiImpl(const EngineExports& exports) : calls_(exports) {}

    // In function-id order. Texts are converted to and from UTF-8 here.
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
    QFuture<ApiResult<void>> initApp();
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

  private:
    CallHandler calls_;
};

struct EngineLibOptions {
    // The folder holding the engine library; empty: the running program's folder (taken as the
    // file system's bytes, whatever its name).
    QString libraryFolder;
    QString libraryFileName = QStringLiteral("libquillmar_bridge.so");
    // The UI's own copy of the API content hash; a test seam for the mismatch.
    std::int32_t expectedContentHash = defaultContentHash();

    static std::int32_t defaultContentHash();
};

class EngineLib {
  public:
    // The process's binding, created on first use.
    static EngineLib& instance();

    EngineLib();
    ~EngineLib();
    EngineLib(const EngineLib&) = delete;
    EngineLib& operator=(const EngineLib&) = delete;

    // Opens the engine library (see open) and then awaits `init_app`.
    QFuture<ApiResult<void>> init(const EngineLibOptions& options = {});

    // Loads and checks the library, hands the engine the UI's messaging and the shutdown
    // callback, and records the initialised state. Fails when already initialised, when the
    // library cannot be opened or lacks an export, and when the content hashes differ.
    ApiResult<void> open(const EngineLibOptions& options = {});

    // Calls `init_app` and awaits its reply.
    QFuture<ApiResult<void>> executeEngineInitializers();

    bool isInitialized() const { return api_ != nullptr; }

    // The API, or the state error of a binding that has not been initialised.
    ApiResult<EngineLibApiImpl*> api();

  private:
    std::unique_ptr<EngineLibApiImpl> api_;
};

// The state error of every call made before EngineLib::init has completed.
ApiError notInitializedError();

}  // namespace quillmar::ui
