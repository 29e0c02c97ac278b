#pragma once
// AppStartup: the UI's one start-up sequence, in this order: engine library (load, content-hash
// check, `init_app`), the data folder, the single-instance claim, which locks that folder too (a
// second instance asks the first to show its window and ends; a runtime or data folder that
// cannot be used stops the start-up), the Downloads folder, the engine's manager, then the
// long-lived UI objects (appearance, controller, desktop shell, coordinators) and the root view.
// A step that fails stops the sequence there; the window then shows the error instead of the
// home page, the quit sequence still ends the program, and the program's exit status says it
// failed. The objects it makes live as long as it does.
// UI thread only.

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/src/api/api_error.hpp"
#include "app/src/api/engine_lib.hpp"

namespace quillmar::ui {

class Appearance;
class DesktopShell;
class DownloadsController;
class IncomingCoordinator;
class Navigator;
class PowerCoordinator;
class QuillmarApp;

struct StartupOptions {
    // The command line without the program name.
    QStringList arguments;
    // The runner's main window; the shell sizes, shows and destroys it.
    QMainWindow* window = nullptr;
    EngineLibOptions engine;
    // Steps 1-2 already done by the caller (tests that share one engine per process).
    bool engineAlreadyOpen = false;
};

enum class StartupOutcome { running, secondInstance, failed };

class AppStartup : public QObject {
    Q_OBJECT

  public:
    explicit AppStartup(StartupOptions options, QObject* parent = nullptr);
    ~AppStartup() override;

    // Starts the sequence; `finished` follows its end.
    void run();

    // True when the arguments hold "--tray" as a whole argument.
    static bool trayFlag(const QStringList& arguments);

    // The quit sequence; before the shell exists it closes the window.
    void requestQuit();

    const QStringList& steps() const { return steps_; }
    // What the window says about the error that stopped the start-up: its message with its
    // causes, whole.
    const QString& error() const { return error_; }
    StartupOutcome outcome() const { return outcome_; }
    DesktopShell* shell() const { return shell_; }
    DownloadsController* controller() const { return controller_; }
    Navigator* navigator() const { return navigator_; }
    IncomingCoordinator* incoming() const { return incoming_; }
    PowerCoordinator* power() const { return power_; }
    QuillmarApp* root() const;

  signals:
    void finished(quillmar::ui::StartupOutcome outcome);

  private:
    void afterEngine(const ApiResult<void>& result);
    void openManagerAndUi(const QString& dataFolder);
    void fail(const ApiError& error);
    void finish(StartupOutcome outcome);
    void createShell(bool startHidden, bool running);

    StartupOptions options_;
    bool tray_ = false;
    // The engine's download manager is open: quitting has downloads to stop.
    bool managerOpen_ = false;
    QStringList steps_;
    QString error_;
    StartupOutcome outcome_ = StartupOutcome::running;
    QPointer<QMainWindow> window_;
    std::unique_ptr<Appearance> appearance_;
    DownloadsController* controller_ = nullptr;
    Navigator* navigator_ = nullptr;
    DesktopShell* shell_ = nullptr;
    IncomingCoordinator* incoming_ = nullptr;
    PowerCoordinator* power_ = nullptr;
    QPointer<QuillmarApp> root_;
};

}  // namespace quillmar::ui
