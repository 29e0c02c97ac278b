#pragma once
// The UI runtime's ports as the bridge tests see them: a post function that records every
// message per port with its arrival time, ports that refuse once closed, and a gate that holds
// posts to one port. Shared by the tests that load the library with dlopen and by those linked
// with the bridge's objects: it needs nothing but the C header.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/bridge/quillmar_bridge.h"

namespace quillmar::engine::bridge::testing {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// How long a wait for the engine lasts at most: an engine that hangs fails the test instead of
// stopping it. Longer than the engine's own longest time limit (a video link's probe, 90 s): the
// engine gives every answer, also that a probe took too long, however busy the machine is.
inline constexpr std::chrono::seconds kEngineWait{100};

class Ports {
  public:
    static Ports& instance() {
        static Ports ports;
        return ports;
    }

    // The post function handed to the engine: copies the message, then drops it through its
    // finalizer, as the UI runtime does once the port's handler is done with it.
    static bool post(std::int64_t port, const QuillmarMessage* message) {
        const bool taken = deliver(port, Bytes(message->data, message->data + message->length));
        if (taken) {
            message->finalizer(nullptr, message->peer);
        }
        return taken;
    }
    // Records `bytes` on `port` unless the port is closed (false then).
    static bool deliver(std::int64_t port, Bytes bytes) {
        Ports& self = instance();
        std::unique_lock lock(self.mutex_);
        // A held port keeps the poster waiting here, as a busy UI would keep a pump waiting.
        ++self.blocked_[port];
        self.changed_.notify_all();
        self.changed_.wait(lock, [&] { return !self.held_.contains(port); });
        --self.blocked_[port];
        if (self.closed_.contains(port)) {
            return false;
        }
        self.messages_[port].push_back({std::move(bytes), Clock::now()});
        self.changed_.notify_all();
        return true;
    }

    std::int64_t open() {
        std::lock_guard lock(mutex_);
        return ++next_port_;
    }
    void close(std::int64_t port) {
        std::lock_guard lock(mutex_);
        closed_.insert(port);
        changed_.notify_all();
    }
    void hold(std::int64_t port) {
        std::lock_guard lock(mutex_);
        held_.insert(port);
    }
    void let_go(std::int64_t port) {
        std::lock_guard lock(mutex_);
        held_.erase(port);
        changed_.notify_all();
    }

    // Waits until a poster is blocked on the held `port`.
    bool wait_blocked(std::int64_t port) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEngineWait,
                                 [&] { return held_.contains(port) && blocked_[port] > 0; });
    }

    // Waits until `count` messages have arrived on `port`.
    std::vector<Bytes> wait(std::int64_t port, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kEngineWait, [&] { return messages_[port].size() >= count; });
        return bytes_locked(port);
    }
    // Waits until the close message (02) has arrived on `port`.
    std::vector<Bytes> wait_closed(std::int64_t port) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kEngineWait, [&] {
            const auto& list = messages_[port];
            return !list.empty() && list.back().bytes == Bytes{2};
        });
        return bytes_locked(port);
    }
    std::vector<Bytes> now(std::int64_t port) {
        std::lock_guard lock(mutex_);
        return bytes_locked(port);
    }
    std::vector<Clock::time_point> times(std::int64_t port) {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> out;
        for (const auto& m : messages_[port]) {
            out.push_back(m.at);
        }
        return out;
    }

  private:
    struct Arrived {
        Bytes bytes;
        Clock::time_point at;
    };
    std::vector<Bytes> bytes_locked(std::int64_t port) {
        std::vector<Bytes> out;
        for (const auto& m : messages_[port]) {
            out.push_back(m.bytes);
        }
        return out;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, std::vector<Arrived>> messages_;
    std::set<std::int64_t> closed_;
    std::set<std::int64_t> held_;
    std::map<std::int64_t, int> blocked_;
    std::int64_t next_port_ = 5000;
};

// Made before main, so that it outlives the engine: the runtime destroys the streams still open
// at exit, and their close messages come here.
inline Ports& ports_ready = Ports::instance();

// The String payload of an error or panic message (what may follow it left out).
inline std::string text_of(const Bytes& message) {
    if (message.size() < 5) {
        return "<no text>";
    }
    const std::size_t length = std::size_t{message[1]} | std::size_t{message[2]} << 8 |
                               std::size_t{message[3]} << 16 | std::size_t{message[4]} << 24;
    return std::string(message.begin() + 5,
                       message.begin() + 5 + std::min(length, message.size() - 5));
}

inline std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace quillmar::engine::bridge::testing
