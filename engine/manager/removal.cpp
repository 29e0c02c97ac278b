#include "engine/manager/removal.hpp"

#include <asio/post.hpp>

#include <utility>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

namespace {

// Under the held `state`: the entries go in one transaction, and the names with them.
void drop_pending(Manager& manager, ManagerState& state, std::span<const std::int64_t> ids) {
    auto db = manager.db.lock();
    auto dropped = sqlite::in_transaction(
        *db, [&]() -> std::expected<void, Error> { return delete_pending_deletions(*db, ids); });
    if (!dropped) {
        return;  // the entries stay, and so do the names: only the next start may reuse them
    }
    for (const std::int64_t id : ids) {
        state.reserved_names.release(id);
    }
}

}  // namespace

std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files) {
    return remove_downloads(manager, std::span(&id, 1), delete_files);
}

void reserve_names(ManagerState& state, const FileDeletion& plan) {
    for (const DownloadRecord& owner : plan.owners) {
        state.reserved_names.reserve(owner.id, owner.save_dir, owner.file_name);
    }
}

void carry_out_deletion(Manager& manager, const FileDeletion& plan,
                        std::span<const std::int64_t> ids) {
    delete_planned_files(plan);
    if (ids.empty()) {
        return;
    }
    auto state = manager.state.lock();
    drop_pending(manager, *state, ids);
}

void delete_removed_files(Manager& manager, ManagerState& state, std::int64_t id,
                          std::span<const DownloadRecord> files) {
    delete_planned_files(plan_file_deletion(files, state.records, true));
    drop_pending(manager, state, std::span(&id, 1));
}

void finish_pending_deletions(const std::shared_ptr<Manager>& manager,
                              std::vector<DownloadRecord> pending) {
    if (pending.empty()) {
        return;
    }
    std::vector<std::int64_t> ids;
    FileDeletion plan;
    {
        auto state = manager->state.lock();
        for (const DownloadRecord& record : pending) {
            ids.push_back(record.id);
        }
        plan = plan_file_deletion(pending, state->records, true);
        reserve_names(*state, plan);
    }
    // Nothing is lost when the runtime stops first: the entries stay for the next start.
    asio::post(
        manager->runtime.blocking_executor(),
        [weak = std::weak_ptr<Manager>(manager), plan = std::move(plan), ids = std::move(ids)] {
            if (const auto manager = weak.lock()) {
                carry_out_deletion(*manager, plan, ids);
            }
        });
}

}  // namespace quillmar::engine
