// The tests' main: a QApplication (offscreen unless a platform is chosen) around the gtest run,
// so that ports, queued deliveries and widgets have their event loop. Temporary folders go to
// the tests' own folder, which a check after the run finds empty.

#include <QApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#ifdef QUILLMAR_TEST_TMPDIR
    QDir().mkpath(QStringLiteral(QUILLMAR_TEST_TMPDIR));
    qputenv("TMPDIR", QUILLMAR_TEST_TMPDIR);
    // Without a runtime folder Qt makes one in the temporary folder and keeps it; a kept one of
    // our own leaves that clean.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString runtime = QStringLiteral(QUILLMAR_TEST_RUNTIME_DIR);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    }
#endif
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
