// data/app.so: the UI as the runner loads it. The UI's code is the static library quillmar_ui,
// linked in whole; the runner's entry joins here with the start-up sequence.

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <exception>

#include "app/src/api/engine_lib.hpp"
#include "app/src/desktop/app_startup.hpp"
#include "app/src/desktop/runner_entry.h"

#define QUILLMAR_APP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

QPointer<quillmar::ui::AppStartup> startup;

}  // namespace

QUILLMAR_APP_EXPORT std::int32_t quillmar_app_api_content_hash() {
    // The API content hash this UI was built with, for the runner's diagnostics.
    return quillmar::ui::EngineLibOptions::defaultContentHash();
}

QUILLMAR_APP_EXPORT int quillmar_app_main(int argc, const char* const* argv,
                                          const QuillmarDesktopServices* services) {
    using namespace quillmar::ui;
    // No exception may cross into the runner.
    try {
        if (qApp == nullptr || services == nullptr || services->main_window == nullptr || startup) {
            return 1;
        }
        StartupOptions options;
        for (int i = 0; i < argc; ++i) {
            options.arguments << QString::fromUtf8(argv[i]);
        }
        options.window = static_cast<QMainWindow*>(services->main_window);
        QPointer<QMainWindow> window = options.window;
        startup = new AppStartup(std::move(options), qApp);
        QObject::connect(startup, &AppStartup::finished, qApp, [window](StartupOutcome outcome) {
            if (outcome == StartupOutcome::secondInstance) {
                QCoreApplication::exit(0);
            } else if (outcome == StartupOutcome::failed && window) {
                // The window says why; once it is closed the exit status says so too. This
                // comes after the runner's own quit on the same signal, so its status stands.
                QObject::connect(window, &QObject::destroyed, qApp,
                                 [] { QCoreApplication::exit(1); });
            }
        });
        // The sequence runs on the event loop, so that its awaits are real.
        QTimer::singleShot(0, startup, &AppStartup::run);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

QUILLMAR_APP_EXPORT void quillmar_app_quit() {
    if (startup) {
        startup->requestQuit();
    }
}
