// quillmar: the desktop program. It creates the application and the hidden main window, loads
// the UI from data/app.so beside itself (never from the current folder) and runs the event loop
// until the UI destroys the window. SIGTERM and SIGINT ask the UI for its quit sequence.
//
// Exit codes: 0 after a normal end, 1 when the UI could not be loaded or created, or when its
// start-up failed (its window said why).

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/file_io.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/desktop/runner_entry.h"

namespace {

std::array<int, 2> signalPipe{-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop picks the byte up.
    (void)quillmar::base::write_all(signalPipe[1], std::string_view(&byte, 1));
}

std::filesystem::path programFolder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    // The UI receives the arguments as given; QApplication removes the ones it understands.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral(QUILLMAR_COMPANY_NAME));
    QApplication::setApplicationName(QStringLiteral(QUILLMAR_PRODUCT_NAME));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMAR_PRODUCT_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(QUILLMAR_DESKTOP_FILE_NAME));
    // Hidden to the tray the window is closed but the program runs on; only the UI ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    const std::filesystem::path folder = programFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "quillmar: cannot find the program's folder\n");
        return 1;
    }
    const std::string library = (folder / "data" / "app.so").string();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "quillmar: cannot load %s: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<QuillmarAppEntry>(::dlsym(handle, QUILLMAR_APP_ENTRY_NAME));
    auto quit = reinterpret_cast<QuillmarAppQuit>(::dlsym(handle, QUILLMAR_APP_QUIT_NAME));
    if (entry == nullptr || quit == nullptr) {
        std::fprintf(stderr, "quillmar: %s lacks its entry\n", library.c_str());
        return 1;
    }

    QPointer<QMainWindow> window = new QMainWindow;
    window->setWindowTitle(QStringLiteral(QUILLMAR_PRODUCT_NAME));
    window->setGeometry(10, 10, 1280, 720);
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);

    std::unique_ptr<QSocketNotifier> quitNotifier;
    if (::pipe2(signalPipe.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
        quitNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, &app, [quit] {
            char byte = 0;
            while (::read(signalPipe[0], &byte, 1) > 0) {
            }
            quit();
        });
        struct sigaction action {};
        action.sa_handler = &onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    std::vector<const char*> entryArguments;
    for (const auto& argument : arguments) {
        entryArguments.push_back(argument.c_str());
    }
    const std::string folderText = folder.string();
    const QuillmarDesktopServices services{window.data(), folderText.c_str()};
    if (entry(static_cast<int>(entryArguments.size()), entryArguments.data(), &services) != 0) {
        std::fprintf(stderr, "quillmar: the UI could not be created\n");
        delete window.data();
        return 1;
    }

    // A start that failed ends with a non-zero status once its window, which says why, is closed.
    const int status = QApplication::exec();
    delete window.data();
    // app.so stays loaded: objects of its own may still be torn down with the application.
    return status;
}
