// The dispatchers' manager check through the seam the manager side fills.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/api/manager_probe.hpp"
#include "engine/bridge/dispatch.hpp"
#include "engine/bridge/messaging.hpp"

namespace quillmar::engine::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::mutex mutex;
std::condition_variable arrived;
std::map<std::int64_t, std::vector<Bytes>> messages;

bool receive(std::int64_t port, const QuillmarMessage* message) {
    std::lock_guard lock(mutex);
    messages[port].emplace_back(message->data, message->data + message->length);
    message->finalizer(nullptr, message->peer);
    arrived.notify_all();
    return true;
}

std::vector<Bytes> wait_for(std::int64_t port) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !messages[port].empty(); });
    return messages[port];
}

std::string text_of(const Bytes& message) {
    return message.size() < 5 ? "" : std::string(message.begin() + 5, message.end());
}

bool manager_present() noexcept {
    return true;
}

Bytes sync_call(std::int32_t id) {
    QuillmarSyncResult result = dispatch_sync(id, buffer_new(0), 0, 0);
    Bytes reply(result.data, result.data + result.length);
    std::free(result.data);
    return reply;
}

TEST(ManagerSeam, AnInstalledProbeLetsCallsPastTheCheck) {
    store_post_function(&receive);
    EXPECT_EQ(text_of(sync_call(8)), manager_not_initialized);

    install_manager_probe(&manager_present);
    EXPECT_EQ(text_of(sync_call(8)), "not available in this build");

    // A stream that gets past the check but has no body still closes its port first.
    Bytes sink = api::text_message(api::ReplyAction::success, "77");
    sink.erase(sink.begin());
    std::uint8_t* buffer = buffer_new(static_cast<std::int32_t>(sink.size()));
    std::copy(sink.begin(), sink.end(), buffer);
    dispatch_async(35, 78, buffer, static_cast<std::int32_t>(sink.size()),
                   static_cast<std::int32_t>(sink.size()));
    auto reply = wait_for(78);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0][0], 1);
    EXPECT_EQ(text_of(reply[0]), "not available in this build");
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages[77], (std::vector<Bytes>{{2}}));
    install_manager_probe(nullptr);
}

}  // namespace
}  // namespace quillmar::engine::bridge
