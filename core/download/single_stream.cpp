// The single-stream path of the segmented download runner: one plain GET, no resume.

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/body_wait.hpp"
#include "core/download/final_name.hpp"
#include "core/download/finished_file.hpp"
#include "core/download/part_file.hpp"
#include "core/download/segment_worker.hpp"
#include "core/download/segmented_download.hpp"
#include "core/download/side_files.hpp"
#include "core/download/task_state.hpp"

#include <cstdio>
#include <system_error>

namespace quillmar::core {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWriteBufferSize = 262144;
constexpr auto kPublishInterval = 250ms;
// The least the body is taken in while it goes on: fewer, larger writes; progress does not wait
// for it (see copy_body).
constexpr std::size_t kStreamPiece = 65536;

// Sequential writes through a buffer of 256 KiB; a full buffer is written out first, and a
// chunk too large for the buffer goes straight to the file.
class BufferedWriter {
  public:
    explicit BufferedWriter(std::shared_ptr<PartFile> file) : file_(std::move(file)) {
        buffer_.reserve(kWriteBufferSize);
    }

    asio::awaitable<std::expected<void, DownloadError>> write(std::vector<char>& chunk) {
        if (buffer_.size() + chunk.size() > kWriteBufferSize) {
            if (auto flushed = co_await flush(); !flushed) {
                co_return flushed;
            }
        }
        if (chunk.size() >= kWriteBufferSize) {
            co_return co_await write_at_end(chunk.data(), chunk.size());
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
        co_return std::expected<void, DownloadError>();
    }

    asio::awaitable<std::expected<void, DownloadError>> flush() {
        if (buffer_.empty()) {
            co_return std::expected<void, DownloadError>();
        }
        auto written = co_await write_at_end(buffer_.data(), buffer_.size());
        buffer_.clear();
        co_return written;
    }

    PartFile& file() { return *file_; }

  private:
    asio::awaitable<std::expected<void, DownloadError>> write_at_end(const char* data,
                                                                     std::size_t size) {
        const PartFile* file = file_.get();
        const std::uint64_t offset = offset_;
        auto written = co_await spawn_blocking([file, data, size, offset] {
            return file->write_at({data, size}, offset);
        });
        if (!written) {
            co_return std::unexpected(file_error("writing", file_->path(), written.error()));
        }
        offset_ += size;
        co_return std::expected<void, DownloadError>();
    }

    std::shared_ptr<PartFile> file_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;
};

asio::awaitable<void> remove_file(const base::HeldFolder& folder, std::string name) {
    auto remove = [folder, name = std::move(name)] {
        (void)base::remove_file_at(folder.fd(), name);
    };
    co_await spawn_blocking(std::move(remove));  // named: see save_task_state
}

// The response to the GET, or the result that ends the download before any body: Stopped,
// a timeout, the request's error or a status outside 2xx.
asio::awaitable<std::expected<HttpResponse, DownloadResult>> send_request(
    const HttpClient& client, const std::string& url, const HeaderMap& headers,
    const std::vector<SpeedLimiterHandle>& limiters, const CancellationToken& token) {
    // A lone connection's blocks: the bigger they are, the fewer writes; a whole block taken
    // from the response is written without a copy.
    HttpRequest request{url,           headers, block_size_for(1),
                        kDataDeadline, false,   limiter_pace(limiters)};
    auto sent = co_await with_cancel(token, client.get(std::move(request)));
    if (!sent) {
        co_return std::unexpected(DownloadResult(Stopped{false}));
    }
    if (!*sent) {
        co_return std::unexpected(DownloadResult(std::unexpected((*sent).error())));
    }
    HttpResponse response = std::move(**sent);
    if (response.status() < 200 || response.status() > 299) {
        co_return std::unexpected(
            DownloadResult(std::unexpected(DownloadError::status(response.status()))));
    }
    co_return response;
}

enum class BodyEnd { Complete, Stopped };

// How far the copy of the body has come. Touched only by the download's own task.
struct StreamCopy {
    BodyWatch watch;
    ArrivalCount count;           // what progress shows
    std::uint64_t published = 0;  // the count last published
    std::uint64_t written = 0;    // bytes handed to the writer
    SteadyTime last_publication;
};

// Publishes the count when it moved and kPublishInterval has passed since the last time.
void publish_if_due(StreamCopy& copy, ProgressSender& progress) {
    const auto now = steady_now();
    if (copy.count.counted != copy.published && now - copy.last_publication >= kPublishInterval) {
        progress.send_modify([&](DownloadProgress& p) { p.downloaded = copy.count.counted; });
        copy.published = copy.count.counted;
        copy.last_publication = now;
    }
}

// Counts the body's bytes up to `total` as received, once each.
void count_up_to(StreamCopy& copy, std::uint64_t total, ProgressSender& progress) {
    if (copy.count.count_up_to(total) > 0) {
        publish_if_due(copy, progress);
    }
}

// Takes the body in pieces of at least kStreamPiece (under a limit, as it arrives) and writes
// them through `writer`, each once the limiters have let it through; what they let through
// counts as it passes.
asio::awaitable<std::expected<BodyEnd, DownloadError>> read_body(
    HttpResponse& response, BufferedWriter& writer, const std::vector<SpeedLimiterHandle>& limiters,
    const CancellationToken& token, StreamCopy& copy, ProgressSender& progress) {
    std::vector<char> chunk;
    for (;;) {
        chunk.clear();
        const auto wanted = body_wanted(limiters, kStreamPiece);
        const auto state = response.take_body(chunk, wanted);
        if (state == HttpResponse::BodyState::Pending) {
            co_await wait_for_body(response, copy.watch, wanted);
            continue;
        }
        if (state == HttpResponse::BodyState::Failed) {
            co_return std::unexpected(response.body_error());
        }
        if (state == HttpResponse::BodyState::End) {
            co_return BodyEnd::Complete;
        }
        // The client paced the bytes as they came off the network: they count as they are.
        count_up_to(copy, response.body_received(), progress);
        // A stop ends the copy here: nothing after it is taken.
        if (token.is_cancelled()) {
            co_return BodyEnd::Stopped;
        }
        if (auto written = co_await writer.write(chunk); !written) {
            co_return std::unexpected(written.error());
        }
        copy.written += chunk.size();
    }
}

// Copies the body through `writer` until it ends, fails, stalls for the data deadline or the
// token fires. Progress counts the bytes as they arrive (under a limit, as the limiters let them
// through) and is published at most every kPublishInterval.
asio::awaitable<std::expected<BodyEnd, DownloadError>> copy_body(
    HttpResponse& response, BufferedWriter& writer, const std::vector<SpeedLimiterHandle>& limiters,
    const CancellationToken& token, ProgressSender& progress, StreamCopy& copy) {
    auto count_arrivals = [&] {
        count_up_to(copy, response.body_received(), progress);
        publish_if_due(copy, progress);
    };
    std::optional<std::optional<std::expected<BodyEnd, DownloadError>>> ended;
    do {
        copy.watch.end_wait();  // a loop cut short in its wait for a piece, when it was
        copy.watch.limit_came = false;
        ended = co_await with_cancel(
            token, first_of(read_body(response, writer, limiters, token, copy, progress),
                            watch_body(response, copy.watch, kDataDeadline, nullptr, limiters,
                                       count_arrivals)));
    } while (ended && !*ended && copy.watch.limit_came);
    if (!ended) {
        co_return BodyEnd::Stopped;
    }
    if (!*ended) {
        co_return std::unexpected(DownloadError::timeout());
    }
    co_return std::move(**ended);
}

// The rest of the buffer written, the file closed and renamed to its final name (or the next
// free one: progress then shows it); gives the path the file has now. When the caller keeps
// the record of a finished file, one that says every byte is written goes beside the file before
// it takes its name, so a run cut short before the caller records the completion finds the file
// finished on its next start instead of fetching it again under another name.
asio::awaitable<std::expected<Completed, DownloadError>> finish_file(
    BufferedWriter& writer, const std::string& url, std::uint64_t size,
    const std::string& final_name, const DownloadOptions& options, ProgressSender& progress) {
    const base::HeldFolder& folder = writer.file().folder();
    if (auto flushed = co_await writer.flush(); !flushed) {
        co_return std::unexpected(flushed.error());
    }
    auto record = FinishedRecord::None;
    if (options.keep_finished_state && size > 0) {
        const TaskState state{.version = kTaskStateVersion,
                              .url = url,
                              .size = size,
                              .segments = {Segment{0, size - 1, size}},
                              .owner = options.owner};
        const auto state_name = state_name_of(final_name);
        // The record may say every byte is written only once no power cut can take one back.
        // Without it the download still finishes; only a crash in the next moments costs more.
        auto synced = co_await spawn_blocking([&] { return sync_part_data(writer.file()); });
        if (!synced) {
            co_return std::unexpected(synced.error());
        }
        if (co_await spawn_blocking(
                [&] { return write_task_state_at(state, folder, state_name); })) {
            record = FinishedRecord::Keep;
        }
    }
    auto placed =
        co_await finish_part_file(writer.file(), final_name, record, options.claim_name, progress);
    if (!placed && record == FinishedRecord::Keep) {
        co_await remove_file(folder, state_name_of(final_name));
    }
    co_return placed;
}

}  // namespace

asio::awaitable<DownloadResult> single_stream_download(
    const HttpClient& client, const std::string& url, const HeaderMap& headers,
    const base::HeldFolder& folder, const std::string& final_name,
    std::optional<std::uint64_t> expected_size, const DownloadOptions& options,
    CancellationToken token, ProgressSender& progress) {
    const auto& limiters = options.limiters;
    const auto part_name = part_name_of(final_name);
    // A stale record of a segmented attempt.
    co_await remove_file(folder, state_name_of(final_name));

    auto response = co_await send_request(client, url, headers, limiters, token);
    if (!response) {
        co_return std::move(response.error());
    }
    auto opened =
        co_await spawn_blocking([&] { return open_part_file_at(folder, part_name, true); });
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    BufferedWriter writer(std::move(*opened));
    StreamCopy copy;
    copy.last_publication = steady_now();
    progress.send_modify([](DownloadProgress& p) {
        p.downloaded = 0;
        p.connections = 1;
    });
    auto publish_end = [&] {
        progress.send_modify([&](DownloadProgress& p) {
            p.downloaded = copy.count.counted;
            p.connections = 0;
        });
    };
    // Nothing of a failed or stopped single-stream run can be resumed: its partial data goes,
    // so the next run can use the same name again. Only while the name is still this run's file:
    // another program may have put its own there. The look, the close and the removal wait on
    // the download's disk: none of them on an engine thread.
    auto discard = [&]() -> asio::awaitable<void> {
        co_await spawn_blocking([&] {
            PartFile& file = writer.file();
            const bool ours = !file.is_open() || file.still_at_path();
            (void)file.close();
            if (ours) {
                (void)base::remove_file_at(folder.fd(), part_name);
            }
        });
    };
    auto fail = [&](DownloadError error) -> asio::awaitable<DownloadResult> {
        publish_end();
        co_await discard();
        co_return std::unexpected(std::move(error));
    };

    auto copied = co_await copy_body(*response, writer, limiters, token, progress, copy);
    if (!copied) {
        co_return co_await fail(std::move(copied.error()));
    }
    if (*copied == BodyEnd::Stopped) {
        co_await discard();
        publish_end();
        co_return Stopped{false};
    }
    copy.count.counted = copy.written;  // the whole body: all of it taken and written
    publish_end();
    if (expected_size && copy.written < *expected_size) {
        co_return co_await fail(DownloadError::incomplete());
    }
    auto finished = co_await finish_file(writer, url, copy.written, final_name, options, progress);
    if (!finished && is_no_free_name(finished.error())) {
        // Every byte is in and the error says where: the data stays for the person to take.
        writer.file().close();
        co_return std::unexpected(std::move(finished.error()));
    }
    if (!finished) {
        co_return co_await fail(finished.error());
    }
    co_return std::move(*finished);
}

}  // namespace quillmar::core
