/*
 * The harness runs segmented_download through start_download on a four-worker runtime, against a
 * loopback server, into a temporary folder. run blocks until the result is in. run_and_stop_on
 * runs the download on another thread and polls the progress watch. RunResult pairs the outcome
 * with the last published progress. EventLog swaps a global event sink in for its own lifetime.
 * record_holds_content and range_starts read the side files and the server's request log after a
 * run, and every helper in a test shares rt, server, dir and client.
 */
#pragma once
// Shared set-up of the download tests: a runtime, a loopback server, a temporary folder, and a
// way to run segmented_download to its end (or stop it part-way) and look at what it published.

#include "core/async/runtime.hpp"
#include "core/download/events.hpp"
#include "core/download/segmented_download.hpp"
#include "core/download/side_files.hpp"
#include "core/download/task_state.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace quillmar::core::testing {

using quillmar::test::content_sha256;
using quillmar::test::Fault;
using quillmar::test::ResourceOptions;
using quillmar::test::sha256_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;

struct RunResult {
    // The default is an internal "not run" error, so a RunResult that was never filled reads as a
    // failure rather than as an empty result.
    DownloadResult result = std::unexpected(DownloadError::internal("not run"));
    DownloadProgress progress;

    bool completed() const { return result && std::holds_alternative<Completed>(*result); }
    // Precondition: completed() is true; otherwise std::get throws std::bad_variant_access.
    std::filesystem::path path() const { return std::get<Completed>(*result).path; }
    // Yields nullopt both for a completed run and for a failed one, so a value here always means
    // the run was stopped.
    std::optional<bool> stopped_keeping() const {
        if (result && std::holds_alternative<Stopped>(*result)) {
            return std::get<Stopped>(*result).keep_progress;
        }
        return std::nullopt;
    }
    // An empty string means the run returned a value, either Completed or Stopped.
    std::string error() const { return result ? std::string() : result.error().to_string(); }
    // Precondition: result holds an error; check completed() or error() first.
    DownloadError::Kind kind() const { return result.error().kind(); }
};

inline asio::awaitable<DownloadResult> start_download(std::string url, std::filesystem::path folder,
                                                      std::optional<std::string> name,
                                                      DownloadOptions options, HttpClient client,
                                                      CancellationToken token,
                                                      ProgressSender progress) {
    co_return co_await segmented_download(std::move(url), std::move(folder), std::move(name),
                                          std::move(options), std::move(client), std::move(token),
                                          std::move(progress));
}

// Collects diagnostic events while alive.
class EventLog {
  public:
    EventLog() {
        // The sink captures this, so the destructor must reset it before the log goes; the mutex
        // is needed because events can arrive from the runtime's worker threads.
        set_event_sink([this](const Event& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
        });
    }
    ~EventLog() { set_event_sink({}); }
    std::size_t count(std::string_view message) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        // Counts exact matches of the whole message, not substrings.
        for (const auto& e : events_) n += e.message == message ? 1 : 0;
        return n;
    }
    std::vector<Event> all() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

class DownloadTest : public ::testing::Test {
  protected:
    DownloadOptions options(std::uint64_t connections = 4) {
        DownloadOptions o;
        o.connections = connections;
        return o;
    }

    RunResult run(const std::string& path, DownloadOptions o, std::optional<std::string> name = {},
                  CancellationToken token = {}) {
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        RunResult r;
        r.result =
            rt.block_on(start_download(server.url(path), dir.path(), std::move(name), std::move(o),
                                       client, std::move(token), std::move(tx)));
        // Borrowed after block_on returns, so this is the final value the download published.
        r.progress = rx.borrow();
        return r;
    }

    // Runs in the background and stops the download once `stop_when` says so about the
    // published progress (checked every few milliseconds, for at most 20 s).
    template <class Pred>
    RunResult run_and_stop(const std::string& path, DownloadOptions o, Pred stop_when) {
        return run_and_stop_on(server, path, std::move(o), std::move(stop_when));
    }
    // The same against another server.
    template <class Pred>
    RunResult run_and_stop_on(TestServer& from, const std::string& path, DownloadOptions o,
                              Pred stop_when) {
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        CancellationToken token;
        // The lambda captures path, o, token and from by reference; they outlive the thread
        // because future.get() below waits for it before this function returns.
        auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
            return rt.block_on(start_download(from.url(path), dir.path(), std::nullopt,
                                              std::move(o), client, token, std::move(tx)));
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop ends when the run finishes, when the 20 s deadline passes, or when stop_when is
        // true.
        while (std::chrono::steady_clock::now() < deadline &&
               future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            if (stop_when(rx.borrow())) {
                break;
            }
        }
        // Runs in all three cases; if the run had already finished there is nothing left to stop,
        // and the result stays as it was.
        token.cancel();
        RunResult r;
        r.result = future.get();
        r.progress = rx.borrow();
        return r;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }

    // Whether every byte that `name`'s resume record counts as downloaded is in its partial-data
    // file as the server's content (generated from `seed`) has it.
    ::testing::AssertionResult record_holds_content(const std::string& name,
                                                    std::uint64_t seed) const {
        auto state = load_task_state(dir / (name + ".qmstate"));
        // Fails both when loading fails and when no record is present.
        if (!state || !*state) {
            return ::testing::AssertionFailure() << "no readable resume record";
        }
        const auto part = quillmar::test::read_file(dir / (name + ".qmpart"));
        for (const auto& seg : (*state)->segments) {
            // Clamps counters that run past a segment's length. For example, start 1000, length
            // 500 and downloaded 600 checks bytes 1000 to 1499.
            const auto kept = std::min(seg.downloaded, seg.length());
            // Checked first so that compare never gets a span beyond the file; a truncated part
            // file fails with a message instead of an exception.
            if (seg.start + kept > part.size()) {
                return ::testing::AssertionFailure()
                       << "segment at " << seg.start << " past the file";
            }
            if (part.compare(seg.start, kept,
                             quillmar::test::content_string(seed, seg.start, kept)) != 0) {
                return ::testing::AssertionFailure()
                       << "segment at " << seg.start << " holds other bytes";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Ranged requests (not the probe) to `path`, as "start" offsets.
    std::vector<std::uint64_t> range_starts(const std::string& path) const {
        std::vector<std::uint64_t> out;
        for (const auto& r : server.requests_for(path)) {
            // Skips the "bytes=0-0" probe. substr(6) drops "bytes=", and stoull stops at the '-',
            // so "bytes=1048576-2097151" gives 1048576.
            if (r.range && *r.range != "bytes=0-0") {
                out.push_back(std::stoull(r.range->substr(6)));
            }
        }
        return out;
    }

    Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
    TestServer server{quillmar::test::TestServerOptions{.threads = 4}};
    TempDir dir{"quillmar-download-"};
    // Dereferences without a check, so every test assumes a default client can be built.
    HttpClient client = *build_http_client(std::nullopt);
};

}  // namespace quillmar::core::testing
