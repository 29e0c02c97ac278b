// A start on a damaged download list, in a process of its own (one engine per process): the
// window comes up on a new list and tells the person where the old one was kept.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/src/desktop/app_startup.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/tests/desktop/offscreen_screen.hpp"

namespace quillmar::ui {
namespace {

const testing::OffscreenScreen screen("desktop-screen", 1920, 1080, "1");

TEST(AppStartup, DamagedListIsSetAsideAndTheWindowSaysWhere) {
    // A throwaway home, so the engine's data, config, runtime and downloads folders all land
    // inside it and go with it.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir(home.path()).mkpath(QStringLiteral("run"));
    // The runtime folder is made owner-only, as the XDG rules ask of a runtime folder.
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", home.filePath(QStringLiteral("dl")).toUtf8());
    // The folder where the test expects the engine to keep its download list, under XDG_DATA_HOME.
    const QString data = home.filePath(QStringLiteral("data/tolvex/Quillmar"));
    ASSERT_TRUE(QDir().mkpath(data));
    QFile damaged(data + QStringLiteral("/quillmar.db"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // 8192 bytes of one letter are not a database file, so opening the list fails with the text
    // checked below.
    damaged.write(QByteArray(8192, 'q'));
    damaged.close();

    // A QPointer turns null once the window is deleted, which is how the end of the test sees the
    // quit finish.
    QPointer<QMainWindow> window = new QMainWindow;
    StartupOptions options;
    options.window = window;
    options.engine.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
    AppStartup startup(options);
    bool done = false;
    QObject::connect(&startup, &AppStartup::finished, [&] { done = true; });
    startup.run();
    QElapsedTimer timer;
    timer.start();
    // Waits up to 20 seconds for finished, giving the event loop at most 20 ms a turn.
    while (!done && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(done);
    // A damaged list must not fail the start; on failure the error text is printed.
    ASSERT_EQ(startup.outcome(), StartupOutcome::running) << startup.error().toStdString();

    QString shown;
    timer.restart();
    // The notice can come after finished, so it is polled for up to 5 seconds more.
    while (shown.isEmpty() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        shown = startup.navigator()->currentNotice();
    }
    const QStringList aside =
        QDir(data).entryList({QStringLiteral("quillmar.db.damaged-*")}, QDir::Files);
    // Exactly one set-aside copy, named after the list with a .damaged- suffix.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(shown.contains(QStringLiteral("file is not a database"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(data + QStringLiteral("/") + aside[0])) << shown.toStdString();

    // The notice outlives a passing message shown after it (whose bar goes by its timer), and
    // the window's resizing; it goes when the person closes it.
    Navigator* navigator = startup.navigator();
    navigator->showMessage(QStringLiteral("passing"));
    // The passing message's bar is found by object name and watched until it is deleted.
    QPointer<QLabel> passing = window->findChild<QLabel*>(QStringLiteral("messageBar"));
    ASSERT_NE(passing, nullptr);
    timer.restart();
    while (passing && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(passing, nullptr);
    auto* notice = window->findChild<QWidget*>(QStringLiteral("noticeBar"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(navigator->currentNotice(), shown);
    // After the window shrinks, the notice bar must lie wholly within it.
    window->resize(700, 420);
    QCoreApplication::processEvents();
    const QRect inside = window->rect();
    EXPECT_TRUE(inside.contains(notice->geometry()))
        << notice->geometry().x() << "," << notice->geometry().y() << " "
        << notice->geometry().width() << "x" << notice->geometry().height();
    auto* close = notice->findChild<QPushButton*>(QStringLiteral("closeNotice"));
    ASSERT_NE(close, nullptr);
    // Clicking the bar's own close button is what clears the notice.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(navigator->currentNotice(), QString());
    EXPECT_FALSE(notice->isVisible());

    startup.requestQuit();
    timer.restart();
    // Quit ends only when the window has been destroyed, at most 20 seconds later.
    while (window && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(window, nullptr);
}

}  // namespace
}  // namespace quillmar::ui
