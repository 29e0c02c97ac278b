#include "engine/manager/manager.hpp"

#include <string>

#include "core/http/http_client.hpp"
#include "engine/files/placement.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

ClientCell::ClientCell() : client_(std::make_shared<const core::HttpClient>()) {}

ClientCell::ClientCell(core::HttpClient client)
    : client_(std::make_shared<const core::HttpClient>(std::move(client))) {}

ClientCell::~ClientCell() = default;

core::HttpClient ClientCell::copy() const {
    std::shared_lock lock(mutex_);
    return *client_;
}

void ClientCell::replace(core::HttpClient client) {
    auto fresh = std::make_shared<const core::HttpClient>(std::move(client));
    std::unique_lock lock(mutex_);
    client_.swap(fresh);
}

Manager::Manager(core::Runtime& runtime_, std::filesystem::path base_dir_,
                 core::WatchSender<std::monostate> downloads_changed_,
                 core::SpeedLimiterHandle limiter_,
                 core::BroadcastSender<PowerAction> power_actions_, core::HttpClient client_,
                 ManagerState state_, sqlite::Connection db_, HeaderProtection protection_)
    : runtime(runtime_)
    , base_dir(std::move(base_dir_))
    , downloads_changed(std::move(downloads_changed_))
    , limiter(std::move(limiter_))
    , power_actions(std::move(power_actions_))
    , client(std::move(client_))
    , state(std::move(state_))
    , db(std::move(db_))
    , protection(std::move(protection_)) {}

Manager::~Manager() = default;

void Manager::notify_downloads_changed() {
    downloads_changed.send_modify([](std::monostate&) {});
}

std::expected<void, Error> Manager::write_row(ManagerState& st, sqlite::Connection& connection,
                                              const DownloadRecord& record) {
    if (auto written = update_download_row(connection, record); !written) {
        return written;
    }
    if (st.headers_withheld.contains(record.id)) {
        const auto found = st.headers.find(record.id);
        const std::vector<HttpHeader> none;
        auto withheld = update_download_headers(
            connection, record.id, found != st.headers.end() ? found->second : none, protection);
        if (withheld && !*withheld) {
            st.headers_withheld.erase(record.id);
        }
    }
    return {};
}

Error no_download(std::int64_t id) {
    return Error("no download " + std::to_string(id));
}

Settings snapshot_settings(Manager& manager) {
    auto state = manager.state.lock();
    return state->settings;
}

std::string category_save_dir(Manager& manager, Category category) {
    return category_save_dir(snapshot_settings(manager), category);
}

}  // namespace quillmar::engine
