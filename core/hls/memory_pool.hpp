#pragma once
// The memory every HLS download of one engine shares for segment bodies that wait behind the
// segment being written. The pool has one budget whatever the number of downloads; each
// download may take up to its share of it (the budget over the downloads running), so one
// download waiting on a stalled segment cannot hold everything the others need. The segment a
// download writes next is never refused a little room, so every download goes on.
//
// Thread affinity: any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmar::core::hls {

// The bytes the bodies of segments after the one being written may hold.
inline constexpr std::uint64_t kHeldBodiesBudget = 128ULL << 20;

class HlsMemoryPool {
  public:
    // A download's bodies while it runs: told when memory goes back to the pool, and asked to
    // give back what it holds past its share when another waits for room.
    class Member {
      public:
        virtual ~Member() = default;
        virtual void room_opened() = 0;
        virtual void give_back() = 0;
    };

    explicit HlsMemoryPool(std::uint64_t budget = kHeldBodiesBudget);

    std::uint64_t budget() const { return budget_; }
    void join(std::weak_ptr<Member> member);
    // From the member's destructor, after it gave back what it held.
    void leave(const Member* member);

    // Whether a member holding `own` bytes may take more: the pool is under its budget and
    // the member under its share.
    bool has_room(std::uint64_t own) const;
    // What each member may hold: the budget over the members.
    std::uint64_t share() const;
    // A member holding `own` bytes was refused room. When it is under its share, so that the
    // pool is full with the others' bodies, they are asked to give back what they hold past
    // theirs. Called without the asker's own lock held.
    void ask_for_room(const Member* asker, std::uint64_t own);
    void add(std::uint64_t bytes);
    // Gives bytes back and tells the members, whose waiting jobs may go on.
    void remove(std::uint64_t bytes);

    std::uint64_t held() const;
    std::uint64_t peak_held() const;

  private:
    struct Joined {
        const Member* key;
        std::weak_ptr<Member> member;
    };

    std::uint64_t share_locked() const;  // under mu_

    const std::uint64_t budget_;
    mutable std::mutex mu_;
    std::vector<Joined> members_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_held_ = 0;
};

}  // namespace quillmar::core::hls
