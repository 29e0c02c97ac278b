// The real desktop program started as a process from the build's dist folder, offscreen, with
// its own HOME and XDG folders: it comes up, makes its data folder, and ends with 0 when asked
// to quit; without a loadable UI it ends with 1.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace {

const QString distDir = QStringLiteral(QUILLMAR_DIST_DIR);

class RunnerProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        QDir(home_.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home_.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), home_.filePath(QStringLiteral("dl")));
        return env;
    }

    void start(QProcess& process, const QString& program, const QStringList& arguments = {}) {
        process.setProcessEnvironment(environment());
        // Not the program's folder: the UI must be found beside the program, not here.
        process.setWorkingDirectory(home_.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Bounded wait for the start-up to have made the data folder.
    bool waitForDataFolder() const {
        const QString folder = home_.filePath(QStringLiteral("data/tolvex/Quillmar"));
        QElapsedTimer timer;
        timer.start();
        while (!QFileInfo(folder).isDir() && timer.elapsed() < 30000) {
            QThread::msleep(20);
        }
        return QFileInfo(folder).isDir();
    }

    // Bounded wait until the program catches SIGTERM (its SigCgt mask in /proc), so that the
    // request meets the handler and not the default action.
    static bool waitForQuitHandler(const QProcess& process) {
        const QString status = QStringLiteral("/proc/%1/status").arg(process.processId());
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            QFile file(status);
            if (file.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : file.readAll().split('\n')) {
                    if (line.startsWith("SigCgt:")) {
                        const qulonglong mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
                        if ((mask >> (SIGTERM - 1)) & 1U) {
                            return true;
                        }
                    }
                }
            }
            QThread::msleep(2);
        }
        return false;
    }

    QTemporaryDir home_;
};

TEST_F(RunnerProcess, StartsAndEndsWithZeroOnQuitRequest) {
    QProcess process;
    start(process, distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(waitForDataFolder());
    QThread::msleep(300);  // let the window and tray come up before the request
    ASSERT_EQ(process.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(RunnerProcess, QuitRequestDuringStartUpStillEndsCleanly) {
    QProcess process;
    start(process, distDir + QStringLiteral("/quillmar"));
    ASSERT_TRUE(waitForQuitHandler(process));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(RunnerProcess, WithoutALoadableUiTheExitCodeIsOne) {
    // A copy of the program in a folder of its own, whose data/app.so is missing, then junk.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString program = bin.filePath(QStringLiteral("quillmar"));
    ASSERT_TRUE(QFile::copy(distDir + QStringLiteral("/quillmar"), program));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A working data/app.so in the current folder must not be picked up.
    QDir(home_.path()).mkpath(QStringLiteral("data"));
    QFile::copy(distDir + QStringLiteral("/data/app.so"),
                home_.filePath(QStringLiteral("data/app.so")));

    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt app.so" : "missing app.so");
        if (corrupt) {
            QDir(bin.path()).mkpath(QStringLiteral("data"));
            QFile junk(bin.filePath(QStringLiteral("data/app.so")));
            ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
            junk.write("this is not a shared library\n");
        }
        QProcess process;
        start(process, program);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
    }
}

}  // namespace
