// How long a folder picker holds up the event loop when it opens over a folder with many files:
// a 5 ms timer runs while the picker opens and loads, and the longest gap between its ticks is
// the longest freeze a person would see.
//
//   QT_QPA_PLATFORM=offscreen quillmar-picker-bench [files] [qt|ours]
//
// "qt": Qt's own non-native folders-only file dialog; "ours": the pickers' folder picker.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "app/src/ui/dialog_pickers.hpp"
#include "app/src/ui/folder_picker.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
    const QString mode = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("ours");

    QTemporaryDir folder;
    for (int i = 0; i < files; ++i) {
        QFile file(folder.filePath(QStringLiteral("file-%1.bin").arg(i)));
        file.open(QIODevice::WriteOnly);
    }
    for (const char* sub : {"alpha", "beta", "gamma"}) {
        QDir(folder.path()).mkdir(QString::fromLatin1(sub));
    }

    QWidget window;
    window.resize(800, 600);
    window.show();
    QCoreApplication::processEvents();

    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });

    clock.start();
    ticks.start();
    QPointer<QDialog> picker;
    if (mode == QLatin1String("qt")) {
        auto* dialog = new QFileDialog(&window);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setDirectory(folder.path());
        dialog->open();
        picker = dialog;
    } else {
        picker =
            quillmar::ui::openFolderPicker(&window, QStringLiteral("Move here"), folder.path(), {});
    }
    const qint64 opened = clock.elapsed();
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();
    std::printf("%s over %d files: open() returned after %lld ms, longest freeze %lld ms\n",
                qPrintable(mode), files, static_cast<long long>(opened),
                static_cast<long long>(std::max(longest, opened)));
    delete picker.data();  // a picker that closes with the application deletes itself
    return 0;
}
