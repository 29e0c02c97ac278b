#include "core/hls/memory_pool.hpp"

#include <algorithm>

namespace quillmar::core::hls {

HlsMemoryPool::HlsMemoryPool(std::uint64_t budget) : budget_(budget) {}

void HlsMemoryPool::join(std::weak_ptr<Member> member) {
    std::lock_guard lock(mu_);
    members_.push_back({member.lock().get(), std::move(member)});
}

void HlsMemoryPool::leave(const Member* member) {
    {
        std::lock_guard lock(mu_);
        std::erase_if(members_, [&](const Joined& joined) { return joined.key == member; });
    }
    // The others' shares grew.
    remove(0);
}

bool HlsMemoryPool::has_room(std::uint64_t own) const {
    std::lock_guard lock(mu_);
    return held_ < budget_ && own < share_locked();
}

std::uint64_t HlsMemoryPool::share() const {
    std::lock_guard lock(mu_);
    return share_locked();
}

std::uint64_t HlsMemoryPool::share_locked() const {
    return budget_ / std::max<std::size_t>(members_.size(), 1);
}

void HlsMemoryPool::ask_for_room(const Member* asker, std::uint64_t own) {
    std::vector<std::shared_ptr<Member>> others;
    {
        std::lock_guard lock(mu_);
        if (held_ < budget_ || own >= share_locked())
            return;  // the asker is at its own share: it waits its turn
        for (const auto& joined : members_) {
            if (joined.key == asker)
                continue;
            if (auto member = joined.member.lock())
                others.push_back(std::move(member));
        }
    }
    // Outside the lock: a member gives back through remove().
    for (const auto& member : others) member->give_back();
}

void HlsMemoryPool::add(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    held_ += bytes;
    peak_held_ = std::max(peak_held_, held_);
}

void HlsMemoryPool::remove(std::uint64_t bytes) {
    std::vector<std::shared_ptr<Member>> members;
    {
        std::lock_guard lock(mu_);
        held_ -= std::min(held_, bytes);
        members.reserve(members_.size());
        for (const auto& joined : members_) {
            if (auto member = joined.member.lock())
                members.push_back(std::move(member));
        }
    }
    // Outside the lock: a member looks at the pool again when it wakes.
    for (const auto& member : members) member->room_opened();
}

std::uint64_t HlsMemoryPool::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::uint64_t HlsMemoryPool::peak_held() const {
    std::lock_guard lock(mu_);
    return peak_held_;
}

}  // namespace quillmar::core::hls
