// The binding and the wrappers against the real engine library, loaded with dlopen from the
// build's dist folder as the runner's UI loads it beside the runner.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/api/ports.hpp"
#include "engine/api/content_hash.hpp"

namespace quillmar::ui {
namespace {

// The engine's reply text for any call that needs the download manager before it is set up. Tests
// compare `errorText()` with it character for character, so it must match the engine's wording
// exactly.
constexpr const char* managerMissing = "download manager is not initialized";

// Runs the event loop until `done` holds; an engine that never answers fails the test after a
// bounded wait instead of hanging it.
bool runUntil(const std::function<bool()>& done) {
    // The 10-second limit is checked before each pass, and each pass handles events for at most 20
    // ms. A slow engine can therefore overrun the limit by about one pass before `false` comes
    // back. The caller decides how to fail.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

template <class T>
ApiResult<T> await(QFuture<ApiResult<T>> future) {
    // `QFuture::result()` blocks until a result exists. So an unfinished future gets a state error
    // of its own instead, and a silent engine fails the test rather than hanging it.
    EXPECT_TRUE(runUntil([&] { return future.isFinished(); })) << "no reply from the engine";
    if (!future.isFinished()) {
        return apiError(ApiErrorKind::state, QStringLiteral("no reply"));
    }
    return future.result();
}

// Only the folder is set. The file name and the expected content hash keep their defaults, so this
// loads the bridge the build placed in its dist folder.
EngineLibOptions builtLibrary() {
    EngineLibOptions options;
    options.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
    return options;
}

// A function-local static, because the handler is a plain function pointer and cannot capture
// state. `SetUp` clears it at the start of each fixture test.
std::vector<ApiError>& uncaught() {
    static std::vector<ApiError> errors;
    return errors;
}

void recordUncaught(const ApiError& error) {
    uncaught().push_back(error);
}

// `EngineLib::instance()` is one object per process, and a second `open` on it fails (see
// `SecondInitIsAStateError`). So `SetUp` initialises it only the first time and relies on that
// state in later tests. A failed `ASSERT_TRUE` in `SetUp` skips the test body. The handler is
// cleared in `TearDown` so tests outside this fixture do not record into the vector.
class UiRealEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EngineLib::instance().isInitialized()) {
            auto initialised = await(EngineLib::instance().init(builtLibrary()));
            ASSERT_TRUE(initialised.has_value()) << initialised.error().text().toStdString();
        }
        uncaught().clear();
        setUncaughtErrorHandler(&recordUncaught);
    }
    void TearDown() override { setUncaughtErrorHandler(nullptr); }
};

TEST(UiEngineBinding, WrappersBeforeInitFailWithAStateError) {
    // Once any `UiRealEngine` test has run in this process, the singleton stays initialised. This
    // test can only run when it comes first or is selected on its own.
    if (EngineLib::instance().isInitialized()) {
        GTEST_SKIP() << "the binding of this process is already initialised";
    }
    // The port counters are snapshotted here. An unchanged `taken` count afterwards shows that no
    // message ever reached a port, so the call was refused on the UI side.
    const auto before = PortRegistry::instance().counts();
    auto version = api::appVersion();
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().kind, ApiErrorKind::state);
    EXPECT_TRUE(version.error().message.contains(QStringLiteral("not been initialised")));
    auto update = await(api::checkForUpdate());
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().kind, ApiErrorKind::state);

    bool ended = false;
    std::optional<ApiError> streamError;
    QObject context;
    // The three callbacks are item, error and end, in that order. A stream that fails before init
    // still ends, so waiting for `ended` is bounded, and the error arrives before the end.
    api::watchDownloads().listen(
        &context, [](const auto&) { ADD_FAILURE() << "no item expected"; },
        [&](const ApiError& e) { streamError = e; }, [&] { ended = true; });
    ASSERT_TRUE(runUntil([&] { return ended; }));
    ASSERT_TRUE(streamError.has_value());
    EXPECT_EQ(streamError->kind, ApiErrorKind::state);
    EXPECT_EQ(PortRegistry::instance().counts().taken, before.taken);  // nothing sent
}

// The error of Fn called through call<> with default arguments, in the shape its mode returns.
template <class Fn>
std::optional<ApiError> callError() {
    // `A...` is deduced from a null pointer to the function's parameter tuple; the pointer is
    // never dereferenced. Each argument is then a value-initialised `UiType<A>`, so any table
    // entry can be called without knowing its signature.
    auto invoke = []<class... A>(std::tuple<A...>*) {
        return api::call<Fn>(detail::UiType<A>{}...);
    };
    auto out = invoke(static_cast<detail::CallParameters<Fn>*>(nullptr));
    // The branch is chosen at compile time from `Fn::mode`. Sync calls return the result at once,
    // streams report their error through `listen` before ending, and the remaining mode returns a
    // future that is awaited.
    if constexpr (Fn::mode == wire::Mode::sync) {
        return out ? std::nullopt : std::optional(out.error());
    } else if constexpr (Fn::mode == wire::Mode::stream) {
        bool ended = false;
        std::optional<ApiError> error;
        QObject context;
        out.listen(
            &context, [](const auto&) {}, [&](const ApiError& e) { error = e; },
            [&] { ended = true; });
        EXPECT_TRUE(runUntil([&] { return ended; }));
        return error;
    } else {
        auto result = await(out);
        return result ? std::nullopt : std::optional(result.error());
    }
}

TEST(UiEngineBinding, EveryCallOfTheTableBeforeInitFailsWithAStateError) {
    if (EngineLib::instance().isInitialized()) {
        GTEST_SKIP() << "the binding of this process is already initialised";
    }
    const auto before = PortRegistry::instance().counts();
    // A comma fold runs one immediately invoked lambda per function in `wire::AllFunctions`. An
    // `ASSERT_TRUE` failing inside one lambda only leaves that lambda, so the remaining functions
    // are still checked.
    [&]<class... F>(std::tuple<F...>*) {
        (
            [&] {
                SCOPED_TRACE(std::string(F::name));
                const std::optional<ApiError> error = callError<F>();
                ASSERT_TRUE(error.has_value());
                EXPECT_EQ(error->kind, ApiErrorKind::state);
                EXPECT_EQ(error->message, notInitializedError().message);
            }(),
            ...);
    }(static_cast<wire::AllFunctions*>(nullptr));
    EXPECT_EQ(PortRegistry::instance().counts().taken, before.taken);  // nothing sent
}

TEST(UiEngineBinding, MissingLibraryIsALoaderError) {
    // A separate `EngineLib` rather than the singleton. A failed open here leaves the process-wide
    // binding untouched for the other tests.
    EngineLib binding;
    EngineLibOptions options;
    options.libraryFolder = QStringLiteral("/nonexistent/quillmar");
    options.libraryFileName = QStringLiteral("libquillmar_bridge_absent.so");
    auto opened = binding.open(options);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ApiErrorKind::library);
    const std::string text = opened.error().message.toStdString();
    EXPECT_NE(text.find("cannot load the engine library libquillmar_bridge_absent.so"),
              std::string::npos)
        << text;
    // The loader's own words and the path that was tried.
    EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
    EXPECT_NE(text.find("/nonexistent/quillmar/libquillmar_bridge_absent.so does not exist"),
              std::string::npos)
        << text;
    EXPECT_FALSE(binding.isInitialized());
}

TEST(UiEngineBinding, ContentHashMismatchNamesBothValuesAndStops) {
    EngineLib binding;
    EngineLibOptions options = builtLibrary();
    // XOR with a nonzero constant always changes the value, so the expected hash differs from the
    // real one whatever that is.
    options.expectedContentHash = wire::content_hash ^ 0x5A5A;
    auto opened = binding.open(options);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ApiErrorKind::state);
    // The UI's expected value comes first and the library's own value second. The whole message is
    // compared exactly.
    const QString expected =
        QStringLiteral(
            "API content hash of the UI (%1) differs from the engine library's (%2): "
            "the two sides are out of sync and must be rebuilt together")
            .arg(options.expectedContentHash)
            .arg(wire::content_hash);
    EXPECT_EQ(opened.error().message.toStdString(), expected.toStdString());
    EXPECT_FALSE(binding.isInitialized());
    EXPECT_FALSE(binding.api().has_value());
}

TEST_F(UiRealEngine, SecondInitIsAStateError) {
    // The singleton is already initialised by `SetUp`, so this reopen must be refused with a state
    // error rather than loading the library again.
    auto again = EngineLib::instance().open(builtLibrary());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ApiErrorKind::state);
}

TEST_F(UiRealEngine, SynchronousCalls) {
    auto version = api::appVersion();
    ASSERT_TRUE(version.has_value()) << version.error().text().toStdString();
    EXPECT_EQ(version->toStdString(), "0.1.0");

    // Functions that need the manager fail with the engine's error until init_manager ran.
    auto settings = api::getSettings();
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind, ApiErrorKind::engine);
    EXPECT_EQ(errorText(settings.error()).toStdString(), managerMissing);
    auto paused = api::pauseDownload(7);
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(errorText(paused.error()).toStdString(), managerMissing);
}

TEST_F(UiRealEngine, DefaultsDecodeToTheSharedDefaults) {
    auto settings = await(api::settingsDefault());
    ASSERT_TRUE(settings.has_value()) << settings.error().text().toStdString();
    EXPECT_EQ(*settings, wire::default_settings());
    auto schedule = await(api::scheduleDefault());
    ASSERT_TRUE(schedule.has_value());
    EXPECT_EQ(*schedule, wire::default_schedule());
    auto action = await(api::powerActionDefault());
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(*action, PowerAction::nothing);
}

TEST_F(UiRealEngine, AsyncReplyArrivesOnTheEventLoopAndIsReleased) {
    const auto before = PortRegistry::instance().counts();
    auto future = api::settingsDefault();
    // Only the event loop completes a reply, however fast the engine is.
    EXPECT_FALSE(future.isFinished());
    QThread* completedOn = nullptr;
    // Passing `qApp` as the context makes the continuation run in the application's thread.
    // `completedOn` records where it actually ran.
    auto seen = future.then(qApp, [&](ApiResult<Settings> r) {
        completedOn = QThread::currentThread();
        return r.has_value();
    });
    ASSERT_TRUE(runUntil([&] { return seen.isFinished(); }));
    EXPECT_TRUE(seen.result());
    EXPECT_EQ(completedOn, qApp->thread());
    const auto after = PortRegistry::instance().counts();
    // One async call uses exactly one port message. The released count shows the message's memory
    // was given back after the reply was read.
    EXPECT_EQ(after.taken - before.taken, 1);
    EXPECT_EQ(after.released - before.released, 1);  // the finalizer ran

    // An asynchronous error reply.
    auto update = await(api::checkForUpdate());
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().kind, ApiErrorKind::engine);
    EXPECT_EQ(errorText(update.error()).toStdString(), managerMissing);
}

TEST_F(UiRealEngine, StreamEndsWithItsCloseAndTheCallErrorIsUncaught) {
    const auto before = PortRegistry::instance().counts();
    auto stream = api::watchPowerActions();
    // Wait until the engine has posted both messages (the close and the call's reply) before
    // anyone listens: they are held back and handed over on subscription.
    ASSERT_TRUE(runUntil([&] {
        const auto now = PortRegistry::instance().counts();
        return now.taken - before.taken >= 2;
    }));
    int items = 0;
    bool ended = false;
    std::optional<ApiError> error;
    QObject context;
    stream.listen(
        &context, [&](PowerAction) { ++items; }, [&](const ApiError& e) { error = e; },
        [&] { ended = true; });
    // The reply reaches the handler by an event of its own, which may come after the end.
    ASSERT_TRUE(runUntil([&] { return ended && !uncaught().empty(); }));
    EXPECT_EQ(items, 0);
    EXPECT_FALSE(error.has_value());
    ASSERT_EQ(uncaught().size(), 1u);
    EXPECT_EQ(errorText(uncaught()[0]).toStdString(), managerMissing);
    // Once the stream has ended, its port no longer accepts messages.
    EXPECT_FALSE(PortRegistry::instance().isOpen(stream.port()));
}

TEST_F(UiRealEngine, MessagesForACancelledStreamAreReleasedUnread) {
    const auto before = PortRegistry::instance().counts();
    auto stream = api::watchDownloads();
    QObject context;
    // Every callback fails the test if reached, so any delivery after `cancel()` is caught.
    auto subscription = stream.listen(
        &context, [](const auto&) { ADD_FAILURE(); }, [](const ApiError&) { ADD_FAILURE(); },
        [] { ADD_FAILURE(); });
    subscription.cancel();
    EXPECT_FALSE(PortRegistry::instance().isOpen(stream.port()));
    // The close message is refused (port already closed) or queued and then dropped; the
    // call's reply still reaches the uncaught-error handler.
    ASSERT_TRUE(runUntil([&] {
        const auto now = PortRegistry::instance().counts();
        return (now.taken + now.refused) - (before.taken + before.refused) >= 2 &&
               !uncaught().empty();
    }));
    // One more pass lets messages taken in the last step be released before the counts are
    // compared.
    QCoreApplication::processEvents();
    const auto after = PortRegistry::instance().counts();
    // Every message taken is also released, including those dropped unread after the cancel.
    EXPECT_EQ(after.taken - before.taken, after.released - before.released);
}

}  // namespace
}  // namespace quillmar::ui
