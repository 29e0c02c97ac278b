#include "engine/manager/open_manager.hpp"

#include <filesystem>
#include <system_error>

#include "core/http/http_client.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/schedule.hpp"
#include "engine/store/download_store.hpp"
#include "engine/store/pending_deletions.hpp"
#include "engine/store/settings.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "platform/private_files.hpp"

namespace quillmar::engine {

namespace {
constexpr std::size_t kPowerActionRoom = 4;
constexpr std::int64_t kMinimumGlobalRate = 1024;
}  // namespace

std::uint64_t global_limiter_rate(const Settings& settings) {
    if (!settings.limit_speed) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::max(settings.speed_limit, kMinimumGlobalRate));
}

std::expected<OpenedManager, Error> open_manager(std::string_view data_dir,
                                                 std::string_view downloads_dir,
                                                 ManagerOptions options) {
    const std::filesystem::path base_dir(data_dir);
    std::error_code ec;
    std::filesystem::create_directories(base_dir, ec);
    if (ec) {
        return std::unexpected(Error(core::IoError::from_error_code(ec).text()));
    }
    // The folder holds the download list, the settings and the tools: its owner's alone. A file
    // system without permission bits does not stop the start.
    (void)platform::restrict_to_owner(base_dir);

    // Cookies handed to yt-dlp by a run that crashed would otherwise stay on the disk.
    ytdlp::remove_stale_cookie_files(base_dir);

    const auto db_path = base_dir / "quillmar.db";
    auto db = sqlite::Connection::open(db_path);
    if (!db) {
        return std::unexpected(std::move(db.error()).context("opening " + db_path.string()));
    }
    // Before the first write: SQLite makes the log and the shared memory with the database
    // file's mode. Files an older start left open to others are tightened too.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        (void)platform::restrict_to_owner(db_path.string() + suffix);
    }
    if (auto prepared = prepare_database(*db); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    if (auto prepared = prepare_pending_deletions(*db); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    HeaderProtection protection =
        options.protection ? std::move(*options.protection) : HeaderProtection::system();
    auto settings = load_settings(*db, downloads_dir, protection);
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    auto loaded = load_download_table(*db, protection);
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    // Files a removal had still to delete when the program ended. Unreadable, they stay.
    auto pending_deletions = load_pending_deletions(*db);

    std::unique_ptr<core::Runtime> runtime;
    try {
        runtime = std::make_unique<core::Runtime>(options.runtime);
    } catch (const std::exception& failure) {
        return std::unexpected(Error(failure.what()));
    }

    auto [changed_tx, changed_rx] = core::Watch<std::monostate>::channel();
    auto [power_tx, power_rx] = core::Broadcast<PowerAction>::channel(kPowerActionRoom);
    auto limiter = core::SpeedLimiter::create(global_limiter_rate(*settings));

    // A stored proxy that cannot be used never stops the start-up: go without it.
    auto client = core::build_http_client(settings->proxy);
    if (!client) {
        client = core::build_http_client(std::nullopt);
        if (!client) {
            return std::unexpected(Error(client.error().to_string()));
        }
    }

    ManagerState state;
    state.settings = std::move(*settings);
    state.records = std::move(loaded->records);
    for (auto& [id, headers] : loaded->headers) {
        state.download_state[id].headers = std::move(headers);
    }
    for (const auto id : loaded->headers_withheld) {
        state.download_state[id].headers_withheld = true;
    }

    auto manager = std::make_shared<Manager>(
        *runtime, base_dir, std::move(changed_tx), std::move(limiter), std::move(power_tx),
        std::move(*client), std::move(state), std::move(*db), std::move(protection));
    runtime->spawn(schedule_loop(manager));
    if (pending_deletions) {
        finish_pending_deletions(manager, std::move(*pending_deletions));
    }
    return OpenedManager{.runtime = std::move(runtime), .manager = std::move(manager)};
}

}  // namespace quillmar::engine
