#pragma once
// Telling a slow connection from a slow link. Each connection of a download measures its rate
// over windows of the time it spent waiting for body (time in its own speed limit or on the disk
// is not the server's), and a window is judged against what the download's other connections
// brought lately and against the connection's own window before. A connection far slower than
// either is worth asking again on a fresh connection; when every connection is slow alike, the
// link is slow and none is.
//
// ConnectionRates: any thread (one mutex, taken once per window). ConnectionMeter: the task of
// its connection only.

#include "core/async/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar::core {

// The time of waiting for body over which a connection's rate is judged: long enough for a
// connection to get going, short enough that a stuck one is asked again within a minute.
inline constexpr Duration kRateWindow = std::chrono::seconds(30);
// A window this many times below its reference is far slower. Connections of one link differ by
// a few times; a server holding one back differs by orders of magnitude.
inline constexpr double kFarSlower = 10.0;
// What an attempt must bring to count as progress: an answer cut after a byte or two every time
// is a server that lies, not one that helps.
inline constexpr std::uint64_t kProgressBytes = 16 * 1024;

// Whether `rate` is far below both-sided reference: the upper median of `others` (the download's
// other connections lately) or `own_before` (this connection's window before), whichever is
// higher. Without a reference nothing is far slower.
bool far_slower(double rate, const std::vector<double>& others, std::optional<double> own_before);

// The latest window rates of one download's connections.
class ConnectionRates {
  public:
    // A connection's key while it runs.
    std::uint64_t join();
    // The connection ended; `last_rate` (when known) stays as recent for a while, so a
    // connection that finished quickly still tells how fast the server can be.
    void leave(std::uint64_t key, std::optional<double> last_rate, SteadyTime now);
    // Records `rate` as `key`'s latest window at `now`, and judges it (far_slower) against the
    // others' windows of the last few minutes and `own_before`.
    bool record(std::uint64_t key, double rate, std::optional<double> own_before, SteadyTime now);

  private:
    struct Entry {
        std::optional<double> rate;
        SteadyTime at{};
    };
    void forget_old(SteadyTime now);  // under mu_

    std::mutex mu_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
};

// One connection's measurement, across its attempts: each attempt's bytes and waited time, cut
// into windows. Joins the download's rates when made and leaves them when destroyed.
class ConnectionMeter {
  public:
    explicit ConnectionMeter(std::shared_ptr<ConnectionRates> rates);
    ~ConnectionMeter();
    ConnectionMeter(const ConnectionMeter&) = delete;
    ConnectionMeter& operator=(const ConnectionMeter&) = delete;

    // A new answer: its bytes and waited time count from 0. The window before stays the
    // reference.
    void begin_attempt();
    // The attempt has `received` bytes after `waited` time of waiting for body. True when a
    // window ended here and it was far slower (the connection should be asked again).
    bool step(Duration waited, std::uint64_t received, SteadyTime now);
    // The same figures without a judgement: where the attempt got to when it ended.
    void note(Duration waited, std::uint64_t received);

  private:
    std::shared_ptr<ConnectionRates> rates_;
    std::uint64_t key_;
    Duration window_waited_{};         // the attempt's waited time when the window began
    std::uint64_t window_bytes_ = 0;   // the attempt's bytes when the window began
    Duration last_waited_{};           // at the last step
    std::uint64_t last_received_ = 0;  // at the last step
    std::optional<double> before_;     // the rate of the last whole window
    SteadyTime attempt_began_{};       // when the current attempt's body began
};

}  // namespace quillmar::core
