#include "app/src/desktop/app_startup.hpp"

#include <QApplication>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QPromise>

#include <filesystem>

#include "app/src/api/engine_calls.hpp"
#include "app/src/appearance/appearance.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/incoming/incoming_coordinator.hpp"
#include "app/src/power/power_coordinator.hpp"
#include "platform/user_dirs.hpp"

namespace quillmar::ui {

namespace {

// The engine takes its folders as UTF-8 text. A folder whose name is not valid UTF-8 cannot be
// handed over: under a lossy name the engine would make and use a second folder.
bool namesAsText(const std::filesystem::path& path) {
    return QByteArrayView(path.native()).isValidUtf8();
}

// Only for paths that name themselves as text (namesAsText).
QString fromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.native());
}

// What the window says about a failed start: the error's own words with their causes, whole.
// A call stack captured with an engine error goes only to the log.
QString startupErrorText(const ApiError& error) {
    QString text = error.message.isEmpty() ? error.text() : error.message;
    const qsizetype stack = text.indexOf(QStringLiteral("\n\nStack backtrace:"));
    if (stack >= 0) {
        text.truncate(stack);
    }
    return text;
}

QFuture<ApiResult<void>> readyResult() {
    QPromise<ApiResult<void>> promise;
    promise.start();
    promise.addResult(ApiResult<void>{});
    promise.finish();
    return promise.future();
}

}  // namespace

AppStartup::AppStartup(StartupOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), window_(options_.window) {
    // The engine library is looked up beside the program by the folder's own bytes (the
    // library folder left empty), not through the program folder's text.
}

AppStartup::~AppStartup() = default;

QuillmarApp* AppStartup::root() const {
    return root_;
}

bool AppStartup::trayFlag(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--tray"));
}

void AppStartup::run() {
    tray_ = trayFlag(options_.arguments);
    steps_ << QStringLiteral("engine");
    if (options_.engineAlreadyOpen) {
        afterEngine({});
        return;
    }
    auto* watcher = new QFutureWatcher<ApiResult<void>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        afterEngine(watcher->result());
    });
    watcher->setFuture(EngineLib::instance().init(options_.engine));
}

void AppStartup::afterEngine(const ApiResult<void>& result) {
    if (!window_) {
        return;  // quit was asked for while the engine loaded
    }
    if (!result) {
        fail(result.error());
        return;
    }
    // The folder comes first: the claim below locks it, since programs of one user whose
    // environments name them differently still share it.
    steps_ << QStringLiteral("dataFolder");
    const auto dataDir = platform::data_dir();
    if (!dataDir) {
        fail(ApiError{ApiErrorKind::state,
                      QStringLiteral("Unable to get application support directory"),
                      {}});
        return;
    }
    if (!namesAsText(*dataDir)) {
        fail(ApiError{ApiErrorKind::state,
                      QStringLiteral("The data folder %1 is not valid UTF-8; set XDG_DATA_HOME to "
                                     "a folder whose path is")
                          .arg(QFile::decodeName(QByteArray::fromStdString(dataDir->native()))),
                      {}});
        return;
    }
    const QString dataFolder = fromPath(*dataDir);

    steps_ << QStringLiteral("instance");
    const ApiResult<bool> claimed = api::claimSingleInstance(dataFolder);
    if (!claimed) {
        // No other program is known to run: the person has to set this right first.
        fail(claimed.error());
        return;
    }
    if (!*claimed) {
        // A program on its way out shows no window: the forward ends once it has ended, and this
        // start takes its place, else the person would see neither. A start for the tray asks
        // for no window and takes the place only of a program already gone.
        const bool shown = !tray_ && api::forwardToRunningApp().value_or(false);
        const ApiResult<bool> again =
            shown ? ApiResult<bool>(false) : api::claimSingleInstance(dataFolder);
        if (!again || !*again) {
            finish(StartupOutcome::secondInstance);
            return;
        }
    }
    openManagerAndUi(dataFolder);
}

void AppStartup::openManagerAndUi(const QString& dataFolder) {
    steps_ << QStringLiteral("downloadsFolder");
    auto downloads = platform::downloads_dir();
    if (downloads && !namesAsText(*downloads)) {
        downloads.reset();  // as when there is none: the one in the data folder
    }
    const QString downloadsFolder =
        downloads ? fromPath(*downloads) : dataFolder + QStringLiteral("/Downloads");

    steps_ << QStringLiteral("initManager");
    auto opened = api::initManager(dataFolder, downloadsFolder);
    if (!opened) {
        fail(opened.error());
        return;
    }
    managerOpen_ = true;

    steps_ << QStringLiteral("appearance");
    appearance_ = Appearance::load(dataFolder);
    applyTheme(*qApp, brightnessFor(appearance_->themeMode(), QApplication::palette()));

    navigator_ = new Navigator(this);

    steps_ << QStringLiteral("controller");
    QPointer<Navigator> messenger = navigator_;
    controller_ = new DownloadsController(
        [messenger](const QString& text) {
            if (messenger) {
                messenger->showMessage(text);
            }
        },
        this);
    // Shown once the window is up, until the person closes it: a few seconds are not enough to
    // read where the old list went.
    auto showLater = [this](const QString& text) {
        QPointer<Navigator> later = navigator_;
        QMetaObject::invokeMethod(
            this,
            [later, text] {
                if (later) {
                    later->showNotice(text);
                }
            },
            Qt::QueuedConnection);
    };
    if (*opened) {
        // The engine started on a new list, or without some downloads: where the old ones are.
        showLater(**opened);
    }
    if (auto started = controller_->start(); !started) {
        // The list and settings stay empty; the window still comes up and says why.
        reportUncaught(started.error());
        showLater(errorText(started.error()));
    }

    steps_ << QStringLiteral("browser");
    auto browser = api::registerBrowserIntegration();
    if (!browser) {
        fail(browser.error());
        return;
    }
    controller_->browser = *browser;

    if (!window_) {
        return;
    }
    steps_ << QStringLiteral("shell");
    createShell(tray_, true);
    QPointer<DesktopShell> shell = shell_;
    QPointer<DownloadsController> controller = controller_;
    controller_->onCompleted = [shell, controller](const DownloadItem& item) {
        if (shell && controller && controller->settings().notify_on_complete) {
            shell->notify(QString::fromStdString(item.file_name));
        }
    };

    steps_ << QStringLiteral("incoming");
    incoming_ = new IncomingCoordinator(controller_, navigator_, shell_, this);
    incoming_->start();

    steps_ << QStringLiteral("power");
    power_ = new PowerCoordinator(navigator_, shell_, this);
    power_->start();

    steps_ << QStringLiteral("root");
    root_ = new QuillmarApp(controller_, navigator_, navigator_);
    AppearanceScope::install(root_, appearance_.get());
    window_->setCentralWidget(root_);
    navigator_->setRoot(window_);

    if (controller_->settings().check_updates) {
        steps_ << QStringLiteral("updates");
        (void)controller_->checkForUpdates(true);
    }
    finish(StartupOutcome::running);
}

void AppStartup::createShell(bool startHidden, bool running) {
    // A failed start has no engine to stop, or only one without a manager.
    DesktopShell::EngineShutdown shutdown;
    if (!running) {
        shutdown = [managerOpen = managerOpen_] {
            return managerOpen ? api::shutdown() : readyResult();
        };
    }
    QPointer<DownloadsController> controller = controller_;
    DesktopShell::CloseToTray closeToTray = [controller, running] {
        return running && controller && controller->settings().close_to_tray;
    };
    shell_ = new DesktopShell(window_, std::move(closeToTray), std::move(shutdown), this);
    shell_->init(startHidden);
}

void AppStartup::fail(const ApiError& error) {
    // The log gets the whole error with its kind.
    reportUncaught(error);
    const QString text = startupErrorText(error);
    error_ = text;
    if (window_ && shell_ == nullptr) {
        // The error is shown in the window, so that a start from the menu does not just vanish.
        root_ = new QuillmarApp(controller_, navigator_, navigator_);
        root_->showStartupError(text);
        window_->setCentralWidget(root_);
        createShell(false, false);
    }
    finish(StartupOutcome::failed);
}

void AppStartup::finish(StartupOutcome outcome) {
    outcome_ = outcome;
    emit finished(outcome);
}

void AppStartup::requestQuit() {
    if (shell_ != nullptr) {
        shell_->quit();
    } else if (window_) {
        window_->deleteLater();
    }
}

}  // namespace quillmar::ui
