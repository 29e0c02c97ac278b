// The real desktop program started as a process from the build's dist folder, offscreen, with
// its own HOME and XDG folders: it comes up, makes its data folder, and ends with 0 when asked
// to quit; without a loadable UI it ends with 1. A second start while one runs asks the running
// one to show its window (not when started for the tray) and ends with 0.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "ipc/names.hpp"
#include "tests/support/content.hpp"

namespace {

const QString distDir = QStringLiteral(QUILLMAR_DIST_DIR);

// `relative` inside `dir`, as Qt names it.
QString pathIn(const quillmar::test::TempDir& dir, const char* relative = "") {
    const auto path = *relative == '\0' ? dir.path() : dir / relative;
    return QString::fromStdString(path.string());
}

class RunnerProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        QDir(pathIn(home_)).mkpath(QStringLiteral("run"));
        QFile::setPermissions(pathIn(home_, "run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), pathIn(home_));
        env.insert(QStringLiteral("XDG_DATA_HOME"), pathIn(home_, "data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), pathIn(home_, "config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pathIn(home_, "run"));
        env.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), pathIn(home_, "dl"));
        return env;
    }

    // Starts the program again as `user` (with `runtime` as its runtime folder, when given)
    // beside a running one and waits for it to hand over and end; false when it ran on (it is
    // killed then).
    bool startsAgainAndEnds(QProcess& second, const QString& user,
                            const QStringList& arguments = {}, const QString& runtime = {}) {
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("USERNAME"));
        env.insert(QStringLiteral("USER"), user);
        if (!runtime.isEmpty()) {
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        }
        second.setProcessEnvironment(env);
        second.setWorkingDirectory(pathIn(home_));
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(distDir + QStringLiteral("/quillmar"), arguments);
        if (!second.waitForStarted(10000)) {
            return false;
        }
        const bool ended = second.waitForFinished(30000);
        if (!ended) {
            second.kill();
            second.waitForFinished(10000);
        }
        return ended;
    }

    void start(QProcess& process, const QString& program, const QStringList& arguments = {}) {
        process.setProcessEnvironment(environment());
        // Not the program's folder: the UI must be found beside the program, not here.
        process.setWorkingDirectory(pathIn(home_));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Bounded wait for the start-up to have made the data folder.
    bool waitForDataFolder() const {
        const QString folder = pathIn(home_, "data/tolvex/Quillmar");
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

    // The lines the stand-in for a running program wrote into its log.
    static QStringList logLines(const QString& log) {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static bool eventually(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 30000) {
            QThread::msleep(20);
        }
        return done();
    }

    quillmar::test::TempDir home_{"quillmar-runner-"};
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
    quillmar::test::TempDir bin("quillmar-runner-bin-");
    const QString program = pathIn(bin, "quillmar");
    ASSERT_TRUE(QFile::copy(distDir + QStringLiteral("/quillmar"), program));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A working data/app.so in the current folder must not be picked up.
    QDir(pathIn(home_)).mkpath(QStringLiteral("data"));
    QFile::copy(distDir + QStringLiteral("/data/app.so"), pathIn(home_, "data/app.so"));

    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt app.so" : "missing app.so");
        if (corrupt) {
            QDir(pathIn(bin)).mkpath(QStringLiteral("data"));
            QFile junk(pathIn(bin, "data/app.so"));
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

// The running program is stood in for by this test, which holds the instance lock, and by the
// client tests' stand-in, which serves the socket and logs what reaches it.
TEST_F(RunnerProcess, ASecondStartAsksTheRunningOneToShowItselfUnlessForTheTrayAndEnds) {
    const std::string lockFile =
        (home_ / "run" /
         (quillmar::ipc::ipc_mutex_name(quillmar::ipc::instance_mutex_suffix) + ".lock"))
            .string();
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const QString log = pathIn(home_, "running.log");
    QProcess running;
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("FAKE_APP_LOG"), log);
    env.insert(QStringLiteral("FAKE_APP_LIFETIME_MS"), QStringLiteral("120000"));
    running.setProcessEnvironment(env);
    running.start(QStringLiteral(QUILLMAR_FAKE_APP));
    ASSERT_TRUE(running.waitForStarted(10000));
    ASSERT_TRUE(eventually([&] { return !logLines(log).isEmpty(); }));  // its "start" line

    struct Case {
        QStringList arguments;
        qsizetype requests;
    };
    const Case cases[] = {
        {{}, 1},                          // asks it to show its window
        {{QStringLiteral("--tray")}, 1},  // leaves it alone
        {{QStringLiteral("--other")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess second;
        start(second, distDir + QStringLiteral("/quillmar"), c.arguments);
        ASSERT_TRUE(second.waitForFinished(60000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        QStringList requests =
            logLines(log).filter(QRegularExpression(QStringLiteral("^request ")));
        EXPECT_EQ(requests.size(), c.requests);
        for (const QString& request : requests) {
            EXPECT_TRUE(request.contains(QStringLiteral("\"show\""))) << request.toStdString();
        }
        // The second start made no data folder: it never got that far.
        EXPECT_FALSE(QFileInfo(pathIn(home_, "data/tolvex/Quillmar")).exists());
    }
    running.kill();
    running.waitForFinished(10000);
    ::close(lock);
}

// A runtime folder of another user (or one that is not private) cannot hold the lock and the
// socket: the program says which folder and why, in its window and on stderr, and its exit
// status says it failed. Nothing runs, so nothing is handed over and no database is opened. A
// trailing "/" does not lead the check through a link to a folder that would pass.
TEST_F(RunnerProcess, ARuntimeFolderItMayNotUseIsNamedAndEndsWithFailure) {
    // Another user: a uid that no one on this machine uses.
    const uid_t other = 40000 + static_cast<uid_t>(::getpid() % 20000);
    struct Case {
        const char* name;
        bool link;  // XDG_RUNTIME_DIR names, with a trailing "/", a link of another user
        const char* why;
    };
    for (const Case c : {Case{"XDG_RUNTIME_DIR of another user", false, "belongs to another user"},
                         Case{"a link of another user, named with a trailing slash", true,
                              "is not a directory"}}) {
        SCOPED_TRACE(c.name);
        quillmar::test::TempDir home("quillmar-runner-refused-");
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("HOME"), pathIn(home));
        env.insert(QStringLiteral("XDG_DATA_HOME"), pathIn(home, "data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), pathIn(home, "config"));
        env.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), pathIn(home, "dl"));
        std::filesystem::path refused = home / "run";
        std::filesystem::create_directory(refused);
        ASSERT_EQ(::chmod(refused.c_str(), 0700), 0);
        if (c.link) {
            // In a folder open to all (sticky), another user's link leads to the person's own
            // private folder, for now: whoever owns the link may point it elsewhere later.
            const std::filesystem::path shared = home / "shared";
            std::filesystem::create_directory(shared);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            const std::filesystem::path link = shared / "link";
            std::filesystem::create_directory_symlink(refused, link);
            ASSERT_EQ(::lchown(link.c_str(), other + 1, other + 1), 0);
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       QString::fromStdString(link.string() + "/"));
            refused = link;
        } else {
            ASSERT_EQ(::chown(refused.c_str(), other + 1, other + 1), 0);
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(refused));
        }

        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(pathIn(home));
        process.start(distDir + QStringLiteral("/quillmar"));
        ASSERT_TRUE(process.waitForStarted(10000));
        QByteArray said;
        const QByteArray folder = QByteArray::fromStdString(refused.string());
        ASSERT_TRUE(eventually([&] {
            process.waitForReadyRead(20);
            said += process.readAllStandardError();
            return said.contains(folder) && said.contains(c.why);
        })) << said.toStdString();
        ASSERT_TRUE(waitForQuitHandler(process));
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);  // the window is closed
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        EXPECT_FALSE(QFileInfo::exists(pathIn(home, "data/tolvex/Quillmar/quillmar.db")));
    }
}

// Without XDG_RUNTIME_DIR the runtime folder is one of the person's own, which no other user can
// make first: a folder another user made in /tmp under the name an older version used stops
// nothing.
TEST_F(RunnerProcess, WithoutXdgRuntimeDirAnotherUsersFolderInTmpStopsNothing) {
    const uid_t runAs = 40000 + static_cast<uid_t>(::getpid() % 20000);
    quillmar::test::TempDir home("quillmar-runner-fallback-");
    ASSERT_EQ(::chown(home.path().c_str(), runAs, runAs), 0);
    const std::filesystem::path planted = "/tmp/tolvex.quillmar-" + std::to_string(runAs);
    std::filesystem::create_directory(planted);
    ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), runAs + 1, runAs + 1), 0);

    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("HOME"), pathIn(home));
    env.insert(QStringLiteral("XDG_DATA_HOME"), pathIn(home, "data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), pathIn(home, "config"));
    env.insert(QStringLiteral("XDG_DOWNLOAD_DIR"), pathIn(home, "dl"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("XDG_CACHE_HOME"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(pathIn(home));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setChildProcessModifier([runAs] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0) {
            ::_exit(125);
        }
    });
    process.start(distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(process.waitForStarted(10000));
    const QString db = pathIn(home, "data/tolvex/Quillmar/quillmar.db");
    EXPECT_TRUE(eventually([&] { return QFileInfo::exists(db); }));
    ASSERT_TRUE(waitForQuitHandler(process));
    // The folder itself, or (for a home this deep) the private folder in /tmp it links to.
    std::filesystem::path own = home / ".cache" / "tolvex.quillmar";
    if (std::filesystem::is_symlink(own)) {
        own = std::filesystem::read_symlink(own);
        EXPECT_LE(own.native().size(), 58u) << own;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, runAs);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    std::error_code ignored;
    std::filesystem::remove(planted, ignored);
    if (own.native().starts_with("/tmp/")) {
        std::filesystem::remove_all(own, ignored);
    }
}

// Two starts of one user whose environments name them differently (USER differs, as a
// browser's may) meet at the data folder: the second hands over to the program that holds it,
// through the socket that program named in the folder's lock file, and opens no database.
TEST_F(RunnerProcess, ASecondStartUnderAnotherNameHandsOverToTheHolderOfTheDataFolder) {
    const QString data = pathIn(home_, "data/tolvex/Quillmar");
    ASSERT_TRUE(QDir().mkpath(data));
    const QString socket = pathIn(home_, "run/tolvex.quillmar.alice");
    const std::string lockFile = (data + QStringLiteral("/quillmar.lock")).toStdString();
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const QByteArray note = socket.toUtf8();
    ASSERT_EQ(::write(lock, note.data(), static_cast<size_t>(note.size())), note.size());

    const QString log = pathIn(home_, "running.log");
    QProcess running;
    QProcessEnvironment runningEnv = environment();
    runningEnv.insert(QStringLiteral("FAKE_APP_LOG"), log);
    runningEnv.insert(QStringLiteral("FAKE_APP_SOCKET"), socket);
    runningEnv.insert(QStringLiteral("FAKE_APP_LIFETIME_MS"), QStringLiteral("120000"));
    running.setProcessEnvironment(runningEnv);
    running.start(QStringLiteral(QUILLMAR_FAKE_APP));
    ASSERT_TRUE(running.waitForStarted(10000));
    ASSERT_TRUE(eventually([&] { return !logLines(log).isEmpty(); }));

    struct Case {
        QStringList arguments;
        qsizetype requests;
    };
    for (const Case& c : {Case{{}, 1}, Case{{QStringLiteral("--tray")}, 1}}) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess second;
        ASSERT_TRUE(startsAgainAndEnds(second, QStringLiteral("bob"), c.arguments))
            << "the second start ran on beside the first";
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        const QStringList requests =
            logLines(log).filter(QRegularExpression(QStringLiteral("^request ")));
        EXPECT_EQ(requests.size(), c.requests);
        for (const QString& request : requests) {
            EXPECT_TRUE(request.contains(QStringLiteral("\"show\""))) << request.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/quillmar.db")));
    }
    running.kill();
    running.waitForFinished(10000);
    ::close(lock);
}

TEST_F(RunnerProcess, TwoRealProgramsUnderOtherNamesShareTheDataFolderOnlyOnce) {
    QProcess first;
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("USERNAME"));
    env.insert(QStringLiteral("USER"), QStringLiteral("alice"));
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(pathIn(home_));
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(waitForDataFolder());
    ASSERT_TRUE(waitForQuitHandler(first));

    QProcess second;
    env.insert(QStringLiteral("USER"), QStringLiteral("bob"));
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(pathIn(home_));
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(distDir + QStringLiteral("/quillmar"));
    ASSERT_TRUE(second.waitForStarted(10000));
    const bool ended = second.waitForFinished(30000);
    if (!ended) {
        second.kill();
        second.waitForFinished(10000);
    }
    EXPECT_TRUE(ended) << "the second start ran on beside the first";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(RunnerProcess, TheRealProgramStartedTwiceRunsOnce) {
    QProcess first;
    start(first, distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(waitForDataFolder());
    ASSERT_TRUE(waitForQuitHandler(first));

    QProcess second;
    start(second, distDir + QStringLiteral("/quillmar"));
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
}

// A lock file deleted while the program runs (a cleaner, a person) does not let a second engine
// open the same data folder: the running program makes it again, and a later start, under
// another name or with both of its locks gone, hands over to it. So does a start at once, before
// the file is back, under another name or another runtime folder.
TEST_F(RunnerProcess, ADeletedLockFileIsMadeAgainAndTheNextStartStillHandsOver) {
    QProcess first;
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("USERNAME"));
    env.insert(QStringLiteral("USER"), QStringLiteral("alice"));
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(pathIn(home_));
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(waitForDataFolder());
    ASSERT_TRUE(waitForQuitHandler(first));
    const QString lock = pathIn(home_, "data/tolvex/Quillmar/quillmar.lock");
    const QString instanceLock = pathIn(home_, "run/tolvex.quillmar.alice.instance.lock");
    const QString otherRuntime = pathIn(home_, "run-other");
    ASSERT_TRUE(QDir().mkpath(otherRuntime));
    ASSERT_TRUE(QFile::setPermissions(otherRuntime,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(eventually([&] { return QFileInfo(lock).size() > 0; }));

    struct Case {
        const char* name;
        QString user;
        QString runtime;  // empty: the first one's
        bool instanceLockGone;
        bool waitForTheFile;
    };
    for (const Case& c :
         {Case{"another name", QStringLiteral("bob"), {}, false, true},
          Case{"the same name, both locks gone", QStringLiteral("alice"), {}, true, true},
          Case{"at once, another name", QStringLiteral("bob"), {}, false, false},
          Case{"at once, another runtime folder", QStringLiteral("alice"), otherRuntime, false,
               false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::remove(lock));
        if (c.instanceLockGone) {
            ASSERT_TRUE(QFile::remove(instanceLock));
        }
        if (c.waitForTheFile) {
            // Made again, holding the program's socket.
            ASSERT_TRUE(eventually([&] { return QFileInfo(lock).size() > 0; }));
        }

        QProcess second;
        EXPECT_TRUE(startsAgainAndEnds(second, c.user, {QStringLiteral("--tray")}, c.runtime))
            << "the second start ran on beside the first";
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(first.state(), QProcess::Running);
        ASSERT_TRUE(eventually([&] { return QFileInfo(lock).size() > 0; }));
    }
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
}

// A lock file that cannot be opened for writing (here made immutable) still shows whether a
// program holds it: while one runs, the next start hands over to it; when none runs, the start
// ends with a message that names the file, without a call stack.
TEST_F(RunnerProcess, ALockFileThatCannotBeWrittenHandsOverOrIsNamed) {
    const QString data = pathIn(home_, "data/tolvex/Quillmar");
    ASSERT_TRUE(QDir().mkpath(data));
    const QString lock = data + QStringLiteral("/quillmar.lock");
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    auto chattr = [&](const char* flag) {
        QProcess run;
        run.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), lock});
        return run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit &&
               run.exitCode() == 0;
    };

    // Whatever fails below, the folder can be removed afterwards.
    struct Mutable {
        std::function<bool(const char*)> chattr;
        ~Mutable() { chattr("-i"); }
    } keepMutable{chattr};

    QProcess first;
    start(first, distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
    ASSERT_TRUE(waitForQuitHandler(first));
    ASSERT_TRUE(eventually([&] { return QFileInfo(lock).size() > 0; }));
    if (!chattr("+i")) {
        ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
        first.waitForFinished(30000);
        GTEST_SKIP() << "the file system here cannot make a file immutable";
    }

    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("USERNAME"));
    env.insert(QStringLiteral("USER"), QStringLiteral("bob"));  // its own instance lock is free
    auto secondStart = [&](QByteArray& said) {
        QProcess second;
        second.setProcessEnvironment(env);
        second.setWorkingDirectory(pathIn(home_));
        second.start(distDir + QStringLiteral("/quillmar"), {QStringLiteral("--tray")});
        EXPECT_TRUE(second.waitForStarted(10000));
        bool ended = false;
        eventually([&] {
            second.waitForReadyRead(20);
            said += second.readAllStandardError();
            ended = second.state() == QProcess::NotRunning;
            if (!ended && said.contains(QByteArrayLiteral("quillmar.lock"))) {
                // The window that shows the message is up: close it.
                if (waitForQuitHandler(second)) {
                    ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
                }
            }
            return ended;
        });
        if (!ended) {
            second.kill();
            second.waitForFinished(10000);
        }
        said += second.readAllStandardError();
        return ended ? second.exitCode() : -1;
    };

    QByteArray said;
    EXPECT_EQ(secondStart(said), 0) << said.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    EXPECT_TRUE(first.waitForFinished(30000));

    said.clear();
    EXPECT_EQ(secondStart(said), 1) << said.toStdString();
    EXPECT_TRUE(said.contains(lock.toUtf8())) << said.toStdString();
    // The refusal's own text, up to whatever is reported after it.
    const qsizetype refusal = said.indexOf("cannot lock its data folder");
    ASSERT_GE(refusal, 0) << said.toStdString();
    const QByteArray refusalText = said.mid(refusal, said.indexOf("Unhandled", refusal) - refusal);
    EXPECT_FALSE(refusalText.contains("backtrace")) << refusalText.toStdString();
}

}  // namespace
