#include "app/src/api/engine_lib.hpp"

#include <QCoreApplication>
#include <QFile>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/api/content_hash.hpp"

namespace quillmar::ui {
namespace {

// The folder of the running program (the runner's folder, where the engine library ships), as
// the file system's bytes: a folder name need not be valid UTF-8, and text would lose it.
std::filesystem::path programFolder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        return exe.parent_path();
    }
    return QCoreApplication::instance() != nullptr
               ? std::filesystem::path(
                     QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString())
               : std::filesystem::path();
}

// A path for messages; only what is shown may lose bytes that are not valid UTF-8.
QString shown(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString loaderError() {
    const char* text = dlerror();
    return text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown loader error");
}

struct OpenedLibrary {
    void* handle = nullptr;
    QString how;  // how it was opened, for later error reports
};

// Opens the library from the given folder when the file is there; otherwise by its bare name
// through the system's ordinary library search. Never closed: the engine's threads live until
// the process ends.
ApiResult<OpenedLibrary> openLibrary(const EngineLibOptions& options) {
    const std::filesystem::path folder =
        options.libraryFolder.isEmpty()
            ? programFolder()
            : std::filesystem::path(QFile::encodeName(options.libraryFolder).toStdString());
    const std::filesystem::path file =
        folder / QFile::encodeName(options.libraryFileName).toStdString();
    const QString path = shown(file);
    std::error_code ignored;
    if (std::filesystem::is_regular_file(file, ignored)) {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return apiError(
                ApiErrorKind::library,
                QStringLiteral("cannot load the engine library %1: %2").arg(path, loaderError()));
        }
        return OpenedLibrary{handle, QStringLiteral("opened from %1").arg(path)};
    }
    const QString how = QStringLiteral("opened by its name %1; %2 does not exist")
                            .arg(options.libraryFileName, path);
    void* handle =
        dlopen(QFile::encodeName(options.libraryFileName).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return apiError(ApiErrorKind::library,
                        QStringLiteral("cannot load the engine library %1: %2 (%3 does not exist)")
                            .arg(options.libraryFileName, loaderError(), path));
    }
    return OpenedLibrary{handle, how};
}

template <class F>
ApiResult<F> lookUp(const OpenedLibrary& library, const char* name) {
    dlerror();
    void* address = dlsym(library.handle, name);
    if (address == nullptr) {
        return apiError(ApiErrorKind::library,
                        QStringLiteral("%1 (engine library %2)").arg(loaderError(), library.how));
    }
    return reinterpret_cast<F>(address);
}

ApiResult<EngineExports> bindExports(const OpenedLibrary& library) {
    EngineExports e;
    ApiError missing;
    bool failed = false;
    auto bind = [&]<class F>(F& slot, const char* name) {
        if (failed) {
            return;
        }
        auto found = lookUp<F>(library, name);
        if (!found) {
            missing = std::move(found.error());
            failed = true;
            return;
        }
        slot = *found;
    };
    bind(e.contentHash, "bridge_content_hash");
    bind(e.dispatchSync, "bridge_dispatch_sync");
    bind(e.dispatchAsync, "bridge_dispatch_async");
    bind(e.bufferNew, "bridge_buffer_new");
    bind(e.bufferResize, "bridge_buffer_resize");
    bind(e.bufferFree, "bridge_buffer_free");
    bind(e.freeSyncResult, "bridge_free_sync_result");
    bind(e.storePostObject, "bridge_store_post_object");
    bind(e.initUiApi, "bridge_init_ui_api");
    bind(e.createShutdownCallback, "bridge_create_shutdown_callback");
    if (failed) {
        return std::unexpected(std::move(missing));
    }
    return e;
}

// The engine's shutdown callback, run once when the UI runtime (the QCoreApplication) ends, after
// which the engine posts nothing more.
std::atomic<QuillmarFinalizer> shutdownCallback{nullptr};

void onUiRuntimeEnd() {
    PortRegistry::instance().shutDown();
    if (QuillmarFinalizer callback = shutdownCallback.exchange(nullptr)) {
        callback(nullptr, nullptr);
    }
}

// The UI runtime's messaging table: the engine posts only through the stored post function.
const QuillmarUiApiEntry uiApiEntries[] = {
    {"post_object", reinterpret_cast<void (*)()>(&PortRegistry::post)},
    {nullptr, nullptr},
};
const QuillmarUiApi uiApi{2, 0, uiApiEntries};

}  // namespace

std::int32_t EngineLibOptions::defaultContentHash() {
    return wire::content_hash;
}

ApiError notInitializedError() {
    return ApiError{ApiErrorKind::state,
                    QStringLiteral("the engine binding has not been initialised: "
                                   "EngineLib::init must complete before any engine call"),
                    {}};
}

EngineLib& EngineLib::instance() {
    // Never destroyed: replies may still arrive while the process ends.
    static EngineLib* binding = new EngineLib();
    return *binding;
}

EngineLib::EngineLib() = default;
EngineLib::~EngineLib() = default;

ApiResult<void> EngineLib::open(const EngineLibOptions& options) {
    if (calls_) {
        return apiError(ApiErrorKind::state,
                        QStringLiteral("the engine binding is already initialised"));
    }
    auto library = openLibrary(options);
    if (!library) {
        return std::unexpected(std::move(library.error()));
    }
    auto exports = bindExports(*library);
    if (!exports) {
        return std::unexpected(std::move(exports.error()));
    }
    const std::int32_t engineHash = exports->contentHash();
    if (engineHash != options.expectedContentHash) {
        return apiError(
            ApiErrorKind::state,
            QStringLiteral("API content hash of the UI (%1) differs from the engine library's "
                           "(%2): the two sides are out of sync and must be rebuilt together")
                .arg(options.expectedContentHash)
                .arg(engineHash));
    }
    calls_ = std::make_unique<CallHandler>(*exports);

    // The ports must receive on the UI thread: create the registry here.
    PortRegistry::instance();
    exports->storePostObject(&PortRegistry::post);
    exports->initUiApi(&uiApi);
    static std::atomic<bool> shutdownAttached{false};
    if (!shutdownAttached.exchange(true)) {
        shutdownCallback.store(exports->createShutdownCallback());
        qAddPostRoutine(&onUiRuntimeEnd);
    }
    return {};
}

QFuture<ApiResult<void>> EngineLib::executeEngineInitializers() {
    if (!calls_) {
        return readyFuture<void>(std::unexpected(notInitializedError()));
    }
    return calls_->async<wire::fn::init_app>();
}

QFuture<ApiResult<void>> EngineLib::init(const EngineLibOptions& options) {
    if (auto opened = open(options); !opened) {
        return readyFuture<void>(std::unexpected(std::move(opened.error())));
    }
    return executeEngineInitializers();
}

ApiResult<CallHandler*> EngineLib::api() {
    if (!calls_) {
        return std::unexpected(notInitializedError());
    }
    return calls_.get();
}

}  // namespace quillmar::ui
