#pragma once
// The binding to the engine library: EngineLib loads libquillmar_bridge.so with dlopen, checks
// the API content hash, hands the engine the UI's ports and runs `init_app`; its CallHandler
// then carries every API call (app/src/api/call.hpp). Nothing here is usable before
// EngineLib::init has succeeded. UI thread only.

#include <QFuture>
#include <QString>

#include <cstdint>
#include <memory>

#include "app/src/api/api_error.hpp"
#include "app/src/api/call_handler.hpp"

namespace quillmar::ui {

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

    bool isInitialized() const { return calls_ != nullptr; }

    // The calls into the engine, or the state error of a binding that has not been initialised.
    ApiResult<CallHandler*> api();

  private:
    std::unique_ptr<CallHandler> calls_;
};

// The state error of every call made before EngineLib::init has completed.
ApiError notInitializedError();

}  // namespace quillmar::ui
