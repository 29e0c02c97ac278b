#pragma once
// Telling a slow connection from a slow link. Each connection of a download measures its rate
// over windows of the time it spent waiting for body (time in its own speed limit or on the disk
// is not the server's). A window is judged first against what the download's other connections
// brought over the same time, then against the connection's own window before, but only when
// the others did not fall with it. What the others brought before counts their own windows of
// that time too: connections that started a moment apart fall a moment apart, and one that
// fell just before the window began fell with it all the same. A connection far slower than the
// others, or one that fell far while they did not, is worth asking again on a fresh connection;
// when every connection is slow alike, or they all fell at once, the link is slow and none is.
//
// ConnectionRates: any thread (one mutex, taken about once a second per connection).
// ConnectionMeter: the task of its connection only.

#include "core/async/clock.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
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

// What a connection's window is judged against: the rates of the download's other connections
// over the same time (`others_now`) and over the time of the connection's window before
// (`others_before`), and that window's own rate (`own_before`).
struct RateReferences {
    std::vector<double> others_now;
    std::vector<double> others_before;
    std::optional<double> own_before;
};

// Whether `rate` is far slower: far below the others' upper median, or, when they did not fall
// with it, far below its own window before. The others fell with it when its share of their
// median did not fall by kFarSlower; with no others to compare, its own window before decides
// alone, and with others but none measured before, it is not told apart from them. Without any
// reference nothing is far slower.
bool far_slower(double rate, const RateReferences& refs);

// The recent rates of one download's connections.
class ConnectionRates {
  public:
    // A connection's key while it runs.
    std::uint64_t join();
    // Where connection `key` has got to at `now`, over all its answers: `waited` time of waiting
    // for body and `bytes` received. Kept about once a second, for the others' judgements.
    void sample(std::uint64_t key, Duration waited, std::uint64_t bytes, SteadyTime now);
    // The connection ended; `last_rate` (when known) stays as recent for a while, so a
    // connection that finished quickly still tells how fast the server can be.
    void leave(std::uint64_t key, std::optional<double> last_rate, SteadyTime now);
    // Judges `rate`, the window of `key` that began at `began` and ends at `now` (far_slower),
    // against the others over that time and over the window before it (from `before_began`,
    // when there was one, with rate `own_before`).
    bool record(std::uint64_t key, double rate, SteadyTime began,
                std::optional<SteadyTime> before_began, std::optional<double> own_before,
                SteadyTime now);

  private:
    struct Sample {
        SteadyTime at{};
        Duration waited{};
        std::uint64_t bytes = 0;
    };
    struct Window {
        SteadyTime began{};
        SteadyTime ended{};
        double rate = 0.0;
    };
    struct Entry {
        bool live = true;
        std::optional<double> rate;  // an ended connection's last rate
        SteadyTime at{};             // when it ended
        std::deque<Sample> samples;  // a live connection's recent progress
        std::deque<Window> windows;  // and its last whole windows, oldest first
    };
    static std::optional<double> rate_between(const std::deque<Sample>& samples, SteadyTime from,
                                              SteadyTime to);
    // What `entry` brought from `from` to `to`: its rate over that time, or the best of its own
    // windows that overlap it when that is higher.
    static std::optional<double> brought_between(const Entry& entry, SteadyTime from,
                                                 SteadyTime to);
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
    Duration window_waited_{};                // the attempt's waited time when the window began
    std::uint64_t window_bytes_ = 0;          // the attempt's bytes when the window began
    SteadyTime window_began_{};               // when the window began
    Duration last_waited_{};                  // at the last step
    std::uint64_t last_received_ = 0;         // at the last step
    Duration earlier_waited_{};               // the earlier attempts' waited time, added up
    std::uint64_t earlier_bytes_ = 0;         // and their bytes
    std::optional<double> before_;            // the rate of the last whole window
    std::optional<SteadyTime> before_began_;  // and when it began
    SteadyTime attempt_began_{};              // when the current attempt's body began
};

}  // namespace quillmar::core
