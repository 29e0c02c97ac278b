#include "engine/manager/speed_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace quillmar::engine {
namespace {

using namespace std::chrono_literals;

// Reports every 250 ms for a minute of a transfer at `rate` B/s whose bytes the attempt counts
// in steps (`counted` turns the true byte count at a time into what is reported), and reads
// the figure every 2 s as the list does. Returns the worst relative error after the first 6 s.
double worst_error(double rate, const std::function<std::uint64_t(double)>& counted) {
    const core::SteadyTime t0{};
    SpeedSample sample{.downloaded = 0, .speed = 0.0, .at = t0};
    double worst = 0.0;
    for (int tick = 1; tick <= 240; ++tick) {
        const double seconds = tick * 0.25;
        const auto now =
            t0 + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
        sample.record(counted(seconds), now);
        if (tick % 8 == 0 && seconds >= 6.0) {
            worst = std::max(worst, std::abs(sample.speed - rate) / rate);
        }
    }
    return worst;
}

TEST(SpeedSample, StaysNearASteadyRate) {
    for (const double rate : {300000.0, 30000.0}) {
        // Eight connections, each counting what arrived every 250 ms at its own moment.
        const auto eight = [rate](double t) {
            std::uint64_t total = 0;
            for (int c = 0; c < 8; ++c) {
                const double phase = c * 0.031;
                const double at = std::floor((t - phase) / 0.25) * 0.25 + phase;
                total += static_cast<std::uint64_t>(std::max(0.0, at) * rate / 8);
            }
            return total;
        };
        // One limited connection letting bytes through in pieces of 1/32 s.
        const auto pieces = [rate](double t) {
            const double piece = rate / 32;
            return static_cast<std::uint64_t>(std::floor(t * rate / piece) * piece);
        };
        // One connection counting what arrived every 250 ms.
        const auto one = [rate](double t) {
            return static_cast<std::uint64_t>(std::floor(t / 0.25) * 0.25 * rate);
        };
        EXPECT_LT(worst_error(rate, eight), 0.10) << rate;
        EXPECT_LT(worst_error(rate, pieces), 0.10) << rate;
        EXPECT_LT(worst_error(rate, one), 0.10) << rate;
    }
}

// A transfer as stretches of a steady rate, in seconds and bytes per second.
struct Stretch {
    double seconds;
    double rate;
};

// The bytes a transfer has taken after `t` seconds (the last stretch goes on for ever).
double taken(const std::vector<Stretch>& stretches, double t) {
    double bytes = 0.0;
    for (std::size_t i = 0; i < stretches.size() && t > 0.0; ++i) {
        const double part = i + 1 == stretches.size() ? t : std::min(t, stretches[i].seconds);
        bytes += part * stretches[i].rate;
        t -= part;
    }
    return bytes;
}

// How an attempt turns the bytes taken into the count it reports.
using Counting = std::function<std::uint64_t(const std::function<double(double)>&, double)>;

struct Count {
    const char* what;
    Counting count;
};

const std::vector<Count>& countings() {
    static const std::vector<Count> all = {
        {"one connection counting every 250 ms",
         [](const auto& bytes, double t) {
             return static_cast<std::uint64_t>(bytes(std::floor(t / 0.25) * 0.25));
         }},
        {"eight connections each counting every 250 ms at its own moment",
         [](const auto& bytes, double t) {
             double total = 0.0;
             for (int c = 0; c < 8; ++c) {
                 const double phase = c * 0.031;
                 total += bytes(std::max(0.0, std::floor((t - phase) / 0.25) * 0.25 + phase)) / 8;
             }
             return static_cast<std::uint64_t>(total);
         }},
        {"a limiter letting bytes through 16 KiB at a time",
         [](const auto& bytes, double t) {
             return static_cast<std::uint64_t>(std::floor(bytes(t) / 16384.0) * 16384.0);
         }},
    };
    return all;
}

// The figure at `until` seconds of a download run from `from` on (a fresh sample, as a start or
// a resume makes it), reporting every 250 ms.
double figure_at(const std::vector<Stretch>& stretches, const Counting& count, double from,
                 double until) {
    const auto bytes = [&](double t) {
        return taken(stretches, t);
    };
    const auto when = [](double seconds) {
        return core::SteadyTime{} +
               std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
    };
    SpeedSample sample{.downloaded = count(bytes, from), .speed = 0.0, .at = when(from)};
    for (double t = from + 0.25; t <= until + 1e-9; t += 0.25) {
        sample.record(count(bytes, t), when(t));
    }
    return sample.speed;
}

// After the rate changes (a limit lowered or raised, a server that stalls and comes back, a
// resume), the figure is near the new rate within seconds, whatever the steps of the count.
TEST(SpeedSample, FollowsAChangeOfRate) {
    struct Case {
        const char* what;
        std::vector<Stretch> stretches;
        double from;    // when the sample starts
        double check;   // when the figure is read
        double truth;   // the rate then
        double factor;  // how far off the figure may be, either way
    };
    const Case cases[] = {
        {"own limit lowered from 200 to 20 KB/s", {{20, 200e3}, {0, 20e3}}, 0, 23.5, 20e3, 3},
        {"global limit raised from 64 KB/s to 1 MB/s", {{20, 64e3}, {0, 1e6}}, 0, 22, 1e6, 2},
        // Read once a second piece came at the low rate: the limiter's 16 KiB pieces come 3.3 s
        // apart, and silence that long after a megabyte a second is a stall.
        {"limit lowered from 1 MB/s to 5 KB/s", {{20, 1e6}, {0, 5e3}}, 0, 27, 5e3, 3},
        {"limit raised from 5 KB/s to 1 MB/s", {{20, 5e3}, {0, 1e6}}, 0, 22, 1e6, 2},
        {"server stalls", {{20, 300e3}, {0, 0}}, 0, 23.5, 0, 3},
        {"server stalls for 5 s and comes back",
         {{20, 300e3}, {5, 0}, {0, 300e3}},
         0,
         27,
         300e3,
         2},
        {"resumed, first bytes after half a second", {{10.5, 0}, {0, 400e3}}, 10, 12, 400e3, 2},
        {"resumed on a slow probe, first bytes after 1.2 s",
         {{11.2, 0}, {0, 400e3}},
         10,
         12,
         400e3,
         2},
        {"resumed at a low rate", {{10.5, 0}, {0, 30e3}}, 10, 12, 30e3, 2},
    };
    for (const Case& c : cases) {
        for (const Count& counting : countings()) {
            const double figure = figure_at(c.stretches, counting.count, c.from, c.check);
            EXPECT_LE(figure, c.truth * c.factor) << c.what << ", " << counting.what;
            EXPECT_GE(figure, c.truth / c.factor) << c.what << ", " << counting.what;
        }
    }
}

// The figure shown falls while nothing arrives: after a steady rate, and after one burst that
// ends a long stall (whose figure would otherwise stand for as long as the stall lasted).
TEST(SpeedSample, FigureFallsWhileNothingArrives) {
    const auto when = [](double seconds) {
        return core::SteadyTime{} +
               std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
    };
    struct Case {
        const char* what;
        std::vector<std::pair<double, std::uint64_t>> reports;  // (second, count) until silence
    };
    std::vector<std::pair<double, std::uint64_t>> steady;
    for (double t = 0.25; t <= 20; t += 0.25) {
        steady.emplace_back(t, static_cast<std::uint64_t>(t * 300e3));
    }
    auto burst = steady;
    // Then nothing for 30 s, and one burst of 200 KB.
    for (double t = 20.25; t <= 50; t += 0.25) {
        burst.emplace_back(t, 6000000);
    }
    burst.emplace_back(50.25, 6200000);
    for (double t = 50.5; t <= 52; t += 0.25) {
        burst.emplace_back(t, 6200000);
    }
    const Case cases[] = {{"after a steady rate", steady},
                          {"after a burst that ends a stall", burst}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpeedSample sample{.downloaded = 0, .speed = 0.0, .at = when(0)};
        for (const auto& [t, count] : c.reports) {
            sample.record(count, when(t));
        }
        const double last = c.reports.back().first;
        const double shown = sample.figure(when(last));
        ASSERT_GT(shown, 0.0);
        // Reports go on every 250 ms with the same count, as a stalled transfer's do.
        for (double t = last + 0.25; t <= last + 6; t += 0.25) {
            sample.record(c.reports.back().second, when(t));
        }
        EXPECT_LE(sample.figure(when(last + 6)), shown * 0.75);
        for (double t = last + 6.25; t <= last + 12; t += 0.25) {
            sample.record(c.reports.back().second, when(t));
        }
        EXPECT_EQ(sample.figure(when(last + 12)), 0.0);
    }
}

// Bytes that come in pieces larger than a second's worth are no change of rate: the figure
// stays with the growth over the window, however the pieces fall.
TEST(SpeedSample, CoarsePiecesOnASlowLinkAreNoChange) {
    const std::vector<Stretch> slow = {{0, 5000}};
    const Counting pieces = [](const auto& bytes, double t) {
        return static_cast<std::uint64_t>(std::floor(bytes(t) / 16384.0) * 16384.0);
    };
    for (double until = 8; until < 60; until += 0.25) {
        const double figure = figure_at(slow, pieces, 0, until);
        EXPECT_GE(figure, 16384.0 / 5.25) << until;
        EXPECT_LE(figure, 2 * 16384.0 / 5) << until;
    }
}

// Downloads sharing one limiter: the limiter lets one connection's read through at a time, in
// the order they queued, so each download's bytes come in bursts (several of its reads in a row,
// then none for a while) although the limit is steady. Every download reports every 250 ms at
// its own moment and the figures are read every 100 ms, as the list does.
struct Shared {
    double rate = 0;  // the limit, bytes a second
    std::size_t downloads = 0;
    std::size_t connections = 0;  // per download
    double read = 0;              // bytes of one read
    // The limit changes to `rate` x `factor` at `changed_at` seconds (0: never), and the samples
    // are told so; reads then shrink as a limited transfer's pieces do.
    double changed_at = 0;
    double factor = 1;
};

struct SharedFigures {
    double worst_mean_error = 0;  // of one download's mean figure from 10 s to 130 s
    double sum_mean = 0;          // the mean of the figures added up, from 10 s to 130 s
    double sum_after_change = 0;  // the figures added up 2.5 s after the change of limit
};

SharedFigures shared_figures(const Shared& s, unsigned seed) {
    std::mt19937 random(seed);
    const std::size_t all = s.downloads * s.connections;
    // The queue of the limiter: each read goes back to the end once it passed, behind the reads
    // that queued meanwhile, in an order that varies with the timing of the connections.
    std::vector<std::size_t> queue(all);
    for (std::size_t i = 0; i < all; ++i) {
        queue[i] = i;
    }
    std::shuffle(queue.begin(), queue.end(), random);
    std::vector<double> bytes(s.downloads, 0.0);
    std::vector<SpeedSample> samples(s.downloads);
    const auto when = [](double seconds) {
        return core::SteadyTime{} +
               std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
    };
    for (auto& sample : samples) {
        sample.at = when(0);
    }
    std::vector<double> next_report(s.downloads);
    for (std::size_t d = 0; d < s.downloads; ++d) {
        next_report[d] = 0.25 * static_cast<double>(d + 1) / static_cast<double>(s.downloads);
    }
    std::vector<double> figure_sum(s.downloads, 0.0);
    std::vector<double> bytes_at_10(s.downloads, 0.0);
    double sum_total = 0;
    int reads_of_figures = 0;
    SharedFigures out;
    double next_look = 0.1;
    double t = 0;
    std::size_t head = 0;
    double rate = s.rate;
    double read = s.read;
    bool told = false;
    while (t < 130.0) {
        if (s.changed_at > 0 && !told && t >= s.changed_at) {
            told = true;
            rate = s.rate * s.factor;
            // Pieces shrink with a lower limit: a limited read is charged in 1/32 s of its rate.
            read = std::min(read, std::max(128.0, rate / 32));
            for (auto& sample : samples) {
                sample.limit_changed();
            }
        }
        // The read at the head of the queue passes; the next one is due a read's time later.
        t += read / rate;
        const std::size_t connection = queue[head];
        bytes[connection / s.connections] += read;
        // It queues again behind a few of those waiting (connections are not in lockstep).
        std::uniform_int_distribution<std::size_t> behind(all / 2, all - 1);
        const std::size_t slot = (head + behind(random)) % all;
        std::swap(queue[head], queue[slot]);
        head = (head + 1) % all;
        for (std::size_t d = 0; d < s.downloads; ++d) {
            while (next_report[d] <= t) {
                samples[d].record(static_cast<std::uint64_t>(bytes[d]), when(next_report[d]));
                next_report[d] += 0.25;
            }
        }
        while (next_look <= t) {
            if (s.changed_at > 0 && out.sum_after_change == 0 && next_look >= s.changed_at + 2.5) {
                for (const auto& sample : samples) {
                    out.sum_after_change += sample.speed;
                }
            }
            if (next_look >= 10.0 && (s.changed_at == 0 || next_look < s.changed_at)) {
                if (reads_of_figures == 0) {
                    bytes_at_10 = bytes;
                }
                double sum = 0;
                for (std::size_t d = 0; d < s.downloads; ++d) {
                    sum += samples[d].speed;
                    figure_sum[d] += samples[d].speed;
                }
                sum_total += sum;
                ++reads_of_figures;
            }
            next_look += 0.1;
        }
    }
    if (s.changed_at > 0) {
        return out;
    }
    for (std::size_t d = 0; d < s.downloads; ++d) {
        const double truth = (bytes[d] - bytes_at_10[d]) / 120.0;
        const double mean = figure_sum[d] / reads_of_figures;
        out.worst_mean_error = std::max(out.worst_mean_error, std::abs(mean - truth) / truth);
    }
    out.sum_mean = sum_total / reads_of_figures;
    return out;
}

// What a shared limit lets through adds up in the figures: each download's figure averages to
// its part, and their sum stays with the limit, however the bursts fall.
TEST(SpeedSample, FiguresUnderASharedLimitAddUp) {
    const struct {
        const char* what;
        Shared shared;
    } cases[] = {
        {"ten downloads of eight connections at 1 MB/s", {1e6, 10, 8, 16384}},
        {"ten downloads of eight connections at 300 KB/s", {300e3, 10, 8, 16384}},
        {"ten downloads of one connection at 5 KB/s", {5e3, 10, 1, 1024}},
        {"ten downloads of eight connections at 50 KB/s", {50e3, 10, 8, 4096}},
        {"three downloads of one connection at 50 KB/s", {50e3, 3, 1, 4096}},
    };
    for (const auto& c : cases) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const auto f = shared_figures(c.shared, seed);
            EXPECT_LT(f.worst_mean_error, 0.15) << c.what << ", seed " << seed;
            EXPECT_LE(f.sum_mean, c.shared.rate * 1.10) << c.what << ", seed " << seed;
            EXPECT_GE(f.sum_mean, c.shared.rate * 0.90) << c.what << ", seed " << seed;
        }
    }
}

// A limit that changes under downloads sharing it: the figures add up to the new limit within
// 2.5 s, although each download's bytes come in bursts that smoothing would take seconds more to
// even out.
TEST(SpeedSample, FiguresFollowAChangedLimitWithinSeconds) {
    const struct {
        const char* what;
        Shared shared;
    } cases[] = {
        {"1 MB/s halved, ten downloads of eight connections", {1e6, 10, 8, 16384, 20, 0.5}},
        {"50 KB/s halved, ten downloads of eight connections", {50e3, 10, 8, 4096, 20, 0.5}},
        {"50 KB/s doubled, three downloads of one connection", {50e3, 3, 1, 4096, 20, 2}},
        {"300 KB/s to a fifth, ten downloads of eight connections", {300e3, 10, 8, 16384, 20, 0.2}},
    };
    for (const auto& c : cases) {
        const double limit = c.shared.rate * c.shared.factor;
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const auto f = shared_figures(c.shared, seed);
            EXPECT_LE(f.sum_after_change, limit * 1.2) << c.what << ", seed " << seed;
            EXPECT_GE(f.sum_after_change, limit * 0.8) << c.what << ", seed " << seed;
        }
    }
}

TEST(SpeedSample, FirstFigureAfterASecondAndRestarts) {
    const core::SteadyTime t0{};
    SpeedSample sample{.downloaded = 5000, .speed = 0.0, .at = t0};
    sample.record(5000 + 25000, t0 + 500ms);
    EXPECT_EQ(sample.speed, 0.0) << "half a second is too short for a figure";
    sample.record(5000 + 50000, t0 + 1s);
    EXPECT_DOUBLE_EQ(sample.speed, 50000.0);
    // A count that goes back (the download started over) starts a new figure.
    sample.record(1000, t0 + 2s);
    EXPECT_EQ(sample.speed, 0.0);
    sample.record(21000, t0 + 3s);
    EXPECT_DOUBLE_EQ(sample.speed, 20000.0);
}

}  // namespace
}  // namespace quillmar::engine
