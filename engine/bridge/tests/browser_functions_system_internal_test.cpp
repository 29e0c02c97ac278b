// The system side of the browser functions: browser registration in a private configuration
// folder, the power actions with scripts standing for systemctl, the instance lock against
// another process, the forward to a running program (and the start that takes the place of one
// that is quitting), and the manager slot with the tool look-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "engine/bridge/functions/browser_registration.hpp"
#include "engine/bridge/functions/system_instance.hpp"
#include "engine/bridge/functions/system_manager.hpp"
#include "engine/bridge/functions/system_power.hpp"
#include "engine/ipc_server/pipe_server.hpp"
#include "ipc/names.hpp"
#include "ipc/tests/process_helpers.hpp"
#include "tests/support/other_user.hpp"

namespace quillmar::engine::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::Process;
using quillmar::testing::read_text;
using quillmar::testing::TempFolder;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) {
        fs::permissions(path, fs::perms::owner_all);
    }
}

std::string manifest_for(const std::string& host) {
    return "{\n"
           "  \"allowed_origins\": [\n"
           "    \"chrome-extension://hkbpjdamofnlgicpeakjbnhfomclpdgi/\"\n"
           "  ],\n"
           "  \"description\": \"Quillmar download manager\",\n"
           "  \"name\": \"tolvex.quillmar\",\n"
           "  \"path\": \"" +
           host +
           "\",\n"
           "  \"type\": \"stdio\"\n"
           "}";
}

class RegistrationTest : public ::testing::Test {
  protected:
    RegistrationPlaces places(const fs::path& program_folder) const {
        return RegistrationPlaces{program_folder / "quillmar", folder_ / "data",
                                  folder_ / "config"};
    }
    fs::path manifest_in(const fs::path& folder) const { return folder / "tolvex.quillmar.json"; }
    fs::path data_manifest() const { return manifest_in(folder_ / "data" / "native-messaging"); }
    fs::path browser_manifest(const std::string& browser) const {
        return manifest_in(folder_ / "config" / browser / "NativeMessagingHosts");
    }

    TempFolder folder_{"quillmar-register-"};
};

TEST_F(RegistrationTest, WritesTheManifestForEachInstalledBrowser) {
    const fs::path app = folder_ / "app";
    write_file(app / "quillmar-host", "", true);
    const std::string host = (app / "quillmar-host").string();

    // No browser: the manifest is still written.
    auto result = register_browser_hosts(places(app));
    EXPECT_EQ(result, (api::BrowserIntegration{{},
                                               host,
                                               "hkbpjdamofnlgicpeakjbnhfomclpdgi",
                                               "no Chrome, Edge, Brave or Chromium found"}));
    EXPECT_EQ(read_text(data_manifest()), manifest_for(host));

    // Chrome and Brave installed, Edge's hosts folder cannot be made (a file is in the way).
    fs::create_directories(folder_ / "config" / "google-chrome");
    fs::create_directories(folder_ / "config" / "BraveSoftware" / "Brave-Browser");
    write_file(folder_ / "config" / "microsoft-edge" / "NativeMessagingHosts", "in the way");
    result = register_browser_hosts(places(app));
    EXPECT_EQ(result.browsers, (std::vector<std::string>{"Chrome", "Brave"}));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind("Edge: ", 0), 0u) << *result.error;
    EXPECT_NE(result.error->find(" (os error "), std::string::npos) << *result.error;
    EXPECT_EQ(read_text(browser_manifest("google-chrome")), manifest_for(host));
    EXPECT_EQ(read_text(browser_manifest("BraveSoftware/Brave-Browser")), manifest_for(host));

    // Everything in order: no error, and an old manifest is replaced.
    fs::remove(folder_ / "config" / "microsoft-edge" / "NativeMessagingHosts");
    write_file(browser_manifest("google-chrome"), "old");
    result = register_browser_hosts(places(app));
    EXPECT_EQ(result.browsers, (std::vector<std::string>{"Chrome", "Edge", "Brave"}));
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(read_text(browser_manifest("google-chrome")), manifest_for(host));
    EXPECT_EQ(read_text(browser_manifest("microsoft-edge")), manifest_for(host));
}

TEST_F(RegistrationTest, ALinkBesideTheManifestIsNeverWrittenThrough) {
    const fs::path app = folder_ / "app";
    write_file(app / "quillmar-host", "", true);
    // Whatever lies at the manifest's former temporary name, a link to another file included,
    // is left alone: the manifest is written to a fresh file of its own.
    const fs::path folder = data_manifest().parent_path();
    write_file(folder_ / "elsewhere", "keep");
    fs::create_directories(folder);
    fs::create_symlink(folder_ / "elsewhere", fs::path(data_manifest().native() + ".tmp"));

    const auto result = register_browser_hosts(places(app));
    EXPECT_EQ(result.error, "no Chrome, Edge, Brave or Chromium found");
    EXPECT_EQ(read_text(folder_ / "elsewhere"), "keep");
    EXPECT_FALSE(fs::is_symlink(data_manifest()));
    EXPECT_EQ(read_text(data_manifest()), manifest_for((app / "quillmar-host").string()));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"tolvex.quillmar.json", "tolvex.quillmar.json.tmp"}));
}

// The configuration folder lies below a folder others can change (a group folder), and another
// user made it a link to a folder of the person's where a browser is installed: nothing is
// written there, and the browser's failure says why in the downloads' own words.
TEST_F(RegistrationTest, AConfigFolderThatIsAnotherUsersLinkGetsNoManifest) {
    if (!quillmar::test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    const fs::path app = folder_ / "app";
    write_file(app / "quillmar-host", "", true);
    fs::permissions(folder_.path(), fs::perms(0755));
    const fs::path person = folder_ / "person";
    fs::create_directories(person / "chromium");
    fs::permissions(person, fs::perms(0755));
    fs::permissions(person / "chromium", fs::perms(0755));
    const fs::path shared = folder_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, quillmar::test::kOtherUser), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    ASSERT_EQ(quillmar::test::as_other_user(shared, "ln -s '" + person.string() + "' config"), 0);

    RegistrationPlaces linked = places(app);
    linked.config_home = shared / "config";
    const auto result = register_browser_hosts(linked);
    EXPECT_TRUE(result.browsers.empty());
    EXPECT_EQ(result.error,
              "Chromium: a link on the way belongs to another user, who could have put it there");
    EXPECT_TRUE(fs::is_empty(person / "chromium"));
}

TEST_F(RegistrationTest, StopsEarlyWhenTheHostCannotBeNamed) {
    fs::create_directories(folder_ / "config" / "chromium");

    // The host program missing beside the app: nothing written.
    auto result = register_browser_hosts(places(folder_ / "app"));
    EXPECT_EQ(result.host_path, (folder_ / "app" / "quillmar-host").string());
    EXPECT_EQ(result.error, "quillmar-host is missing next to the app");
    EXPECT_TRUE(result.browsers.empty());

    // The running program unknown.
    RegistrationPlaces unknown = places(folder_.path());
    unknown.program = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    result = register_browser_hosts(unknown);
    EXPECT_EQ(result.host_path, "");
    EXPECT_EQ(result.error, "cannot locate the app: No such file or directory (os error 2)");
    EXPECT_EQ(result.extension_id, "hkbpjdamofnlgicpeakjbnhfomclpdgi");

    // A program folder whose name is not UTF-8 cannot go into the manifest: reported, not fatal.
    const fs::path odd = folder_ / "app\xff";
    write_file(odd / "quillmar-host", "", true);
    result = register_browser_hosts(places(odd));
    EXPECT_EQ(result.error,
              "cannot write the host manifest: path contains invalid UTF-8 characters");
    EXPECT_EQ(result.host_path, (folder_ / "app\xEF\xBF\xBD" / "quillmar-host").string());

    // The data folder cannot be made.
    write_file(folder_ / "app" / "quillmar-host", "", true);
    write_file(folder_ / "data", "a file");
    result = register_browser_hosts(places(folder_ / "app"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind("cannot write the host manifest: ", 0), 0u) << *result.error;
    EXPECT_FALSE(fs::exists(browser_manifest("chromium")));
}

TEST(PowerActionTest, RunsTheSystemProgramAndReportsItsFailure) {
    TempFolder folder("quillmar-power-");
    const fs::path marker = folder / "ran";
    const auto script = [&](const std::string& body) {
        return std::vector<std::string>{"sh", "-c", body};
    };
    const std::vector<std::string> missing{(folder / "no-such-program").string()};

    // Nothing and exit-app start no program at all.
    for (auto action : {api::PowerAction::nothing, api::PowerAction::exit_app}) {
        EXPECT_TRUE(perform_power_action_with(action, PowerCommands{missing, missing}));
    }

    struct Case {
        api::PowerAction action;
        std::vector<std::string> command;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {api::PowerAction::sleep, script("echo sleep > " + marker.string()), std::nullopt},
        {api::PowerAction::sleep, script("exit 3"), "the system refused to sleep: exit code: 3"},
        {api::PowerAction::sleep,
         script("echo 'Failed to suspend system via logind:' >&2; echo >&2;"
                " echo '  Sleep verb \"suspend\" not supported' >&2; exit 1"),
         "the system refused to sleep: Failed to suspend system via logind: Sleep verb "
         "\"suspend\" not supported (exit code: 1)"},
        {api::PowerAction::sleep, missing,
         "the system refused to sleep: No such file or directory (os error 2)"},
        {api::PowerAction::shut_down, script("echo off > " + marker.string()), std::nullopt},
        {api::PowerAction::shut_down, script("exit 1"), "sh failed (exit code: 1)"},
        {api::PowerAction::shut_down, script("echo 'Access denied' >&2; exit 1"),
         "sh failed (exit code: 1): Access denied"},
        {api::PowerAction::shut_down, script("kill -9 $$"), "sh failed (signal: 9)"},
        {api::PowerAction::shut_down, missing, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        PowerCommands commands{c.command, c.command};
        auto done = perform_power_action_with(c.action, commands);
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), *c.error);
        } else {
            EXPECT_TRUE(done);
        }
    }
    EXPECT_EQ(read_text(marker), "off\n");
}

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder_ / "run");
        fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::setenv("USERNAME", "instance.test", 1);
    }
    fs::path lock_file() const {
        return folder_ / "run" / (ipc::ipc_mutex_name(ipc::instance_mutex_suffix) + ".lock");
    }
    std::string data_dir() const { return (folder_ / "data").string(); }

    TempFolder folder_{"quillmar-instance-"};
};

TEST_F(InstanceTest, OneOwnerAmongProcesses) {
    const auto env = quillmar::testing::environment_with({});
    {
        // Another process holds the lock (flock keeps it itself, not its shell).
        Process other({"flock", "-o", lock_file().string(), "sh", "-c", "echo held; sleep 20"},
                      env);
        ASSERT_EQ(other.read_stdout(5), "held\n");
        EXPECT_EQ(claim_single_instance(data_dir()), false);
    }  // killed: the system releases its lock
    EXPECT_EQ(claim_single_instance(data_dir()), true);
    EXPECT_EQ(claim_single_instance(data_dir()), true);  // the owner claims again
    Process late({"flock", "-n", lock_file().string(), "true"}, env);
    EXPECT_EQ(late.wait(), 1);
}

TEST_F(InstanceTest, ForwardAsksTheRunningProgramUntilTheDeadline) {
    core::ClockOverride clock(10.0);  // the 10 s deadline passes in 1 s, room for a loaded machine
    // The running program holds the instance for its life, as another process.
    Process running({"flock", "-o", lock_file().string(), "sh", "-c", "echo held; sleep 60"},
                    quillmar::testing::environment_with({}));
    ASSERT_EQ(running.read_stdout(5), "held\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(forward_to_running_app(), false);  // nobody serves
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A running program: the real socket server with a handler that answers "starting" until
    // its UI is up.
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    std::atomic<bool> ui_up{false};
    std::atomic<int> shows{0};
    auto handler = std::make_shared<const ipc_server::RequestHandler>(
        [&](ipc::Request request) -> asio::awaitable<ipc::Response> {
            EXPECT_EQ(request, ipc::Request::show());
            ++shows;
            if (!ui_up) {
                co_return ipc::Response{false, "Quillmar is starting, try again"};
            }
            co_return ipc::Response{true, std::nullopt, "0.1.0", false};
        });
    auto acceptor = ipc_server::create_first_instance(runtime.executor(), *ipc::ipc_pipe_path());
    ASSERT_TRUE(acceptor);
    ipc_server::start_pipe_server(runtime, std::move(*acceptor), handler);

    EXPECT_EQ(forward_to_running_app(), false);
    EXPECT_GT(shows.load(), 3);  // asked again and again, then given up
    ui_up = true;
    shows = 0;
    EXPECT_EQ(forward_to_running_app(), true);
    EXPECT_EQ(shows.load(), 1);
}

TEST_F(InstanceTest, AStartTakesThePlaceOfAProgramThatIsQuitting) {
    core::ClockOverride clock(2.0);  // the 10 s deadline passes in 5 s
    const auto env =
        quillmar::testing::environment_with({{"XDG_CONFIG_HOME", (folder_ / "config").string()}});
    Process quitting({QUILLMAR_QUITTING_HOLDER, data_dir(), (folder_ / "downloads").string()}, env);
    ASSERT_EQ(quitting.read_stdout(5, 30s), "held\n");
    EXPECT_EQ(claim_single_instance(data_dir()), false);

    const core::SteadyTime start = core::steady_now();
    auto forward = std::async(std::launch::async, [] { return forward_to_running_app(); });
    // Asked again past the usual deadline while it says it is quitting.
    while (core::steady_now() - start < forward_deadline + 2s) {
        ASSERT_EQ(quitting.read_stdout(6, 5s), "asked\n");
    }
    // The asking takes neither lock from it meanwhile.
    EXPECT_EQ(Process({"flock", "-n", lock_file().string(), "true"}, env).wait(), 1);
    EXPECT_EQ(Process({"flock", "-n", data_dir() + "/quillmar.lock", "true"}, env).wait(), 1);

    quitting.close_stdin();
    EXPECT_EQ(quitting.wait(), 0);
    EXPECT_EQ(forward.get(), false);
    EXPECT_LT(core::steady_now() - start, quitting_deadline);  // at its end, not at the limit
    EXPECT_EQ(claim_single_instance(data_dir()), true);
    EXPECT_EQ(Process({"flock", "-n", lock_file().string(), "true"}, env).wait(), 1);
    EXPECT_EQ(Process({"flock", "-n", data_dir() + "/quillmar.lock", "true"}, env).wait(), 1);
}

TEST(ManagerSlotTest, OpensOnceAndFindsTheTools) {
    TempFolder folder("quillmar-slot-");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", (folder / "bin").c_str(), 1);
    write_file(folder / "bin" / "ffmpeg", "#!/bin/sh\n", true);
    write_file(folder / "data" / "tools" / "ffmpeg", "#!/bin/sh\n", true);
    write_file(folder / "data" / "tools" / "yt-dlp", "#!/bin/sh\n", true);
    fs::create_directories(folder / "elsewhere" / "ffmpeg");

    // Before the manager: no tools folder, and video_tools_info needs the manager.
    EXPECT_EQ(find_ffmpeg("  "), (folder / "bin" / "ffmpeg").string());
    EXPECT_EQ(find_ffmpeg((folder / "elsewhere" / "ffmpeg").string()), std::nullopt);
    EXPECT_EQ(video_tools_info().error().message(), "download manager is not initialized");

    // A start that fails leaves the slot empty; the next one opens the manager.
    write_file(folder / "blocked", "a file");
    EXPECT_FALSE(init_manager((folder / "blocked" / "data").string(), folder.path().string()));
    ASSERT_TRUE(init_manager((folder / "data").string(), (folder / "downloads").string()));
    // Later calls change nothing.
    ASSERT_TRUE(init_manager((folder / "other").string(), (folder / "downloads").string()));
    EXPECT_FALSE(fs::exists(folder / "other"));

    EXPECT_EQ(find_ffmpeg(" "), (folder / "data" / "tools" / "ffmpeg").string());
    EXPECT_EQ(find_ffmpeg((folder / "bin" / "ffmpeg").string()),
              (folder / "bin" / "ffmpeg").string());
    EXPECT_EQ(find_ffmpeg((folder / "elsewhere" / "ffmpeg").string()), std::nullopt);
    EXPECT_EQ(find_ffmpeg((folder / "moved" / "ffmpeg").string()), std::nullopt);
    auto tools = video_tools_info();
    ASSERT_TRUE(tools);
    EXPECT_EQ(*tools,
              (api::VideoToolsInfo{(folder / "data" / "tools" / "yt-dlp").string(), std::nullopt,
                                   (folder / "data" / "tools" / "ffmpeg").string()}));
    ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace quillmar::engine::bridge
