#include "core/hls/hls_download.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include <asio/this_coro.hpp>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/events.hpp"
#include "core/download/part_file.hpp"
#include "core/download/probe.hpp"
#include "core/download/side_files.hpp"
#include "core/hls/hls_fetch.hpp"
#include "core/hls/hls_names.hpp"
#include "core/hls/hls_state.hpp"
#include "core/hls/playlist_loading.hpp"
#include "core/hls/segment_jobs.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<DownloadOutcome, DownloadError>;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr auto kProgressInterval = 250ms;
constexpr auto kStateInterval = 1s;

struct StartingPoint {
    std::uint64_t done = 0;
    std::uint64_t bytes = 0;
};

// The stored record is used only when it describes this playlist, the partial-data file still
// holds everything it counts, and its counts agree with each other: every segment it counts
// added at least one byte, and no bytes are counted without a segment.
StartingPoint starting_point(bool fresh, const std::filesystem::path& state_path,
                             const std::filesystem::path& part_path, std::uint64_t segments) {
    if (fresh)
        return {};
    const auto state = load_hls_state(state_path);
    if (!state)
        return {};
    std::error_code error;
    const auto length = std::filesystem::file_size(part_path, error);
    if (error)
        return {};
    if (state->hls_version != 1 || state->segments != segments || state->done > segments ||
        length < state->bytes) {
        return {};
    }
    if (state->bytes < state->done || (state->done == 0 && state->bytes != 0))
        return {};
    return {state->done, state->bytes};
}

bool same_section(const Shared<InitSection>& a, const Shared<InitSection>& b) {
    return a == b;  // url text and byte range (offset and length) alike
}

asio::awaitable<JobResult> segment_job(std::shared_ptr<HlsFetchContext> context,
                                       std::shared_ptr<const MediaPlaylist> media,
                                       std::uint64_t index) {
    co_return co_await fetch_hls_segment(*context, media->segments[index]);
}

DownloadError io_error(const std::error_code& error) {
    return DownloadError::io_code(error);
}

// Runs one call on the part file on the blocking pool. The file grows by whole segments written
// at its end; a write has reached the operating system when this returns, so there are never
// pending writes to wait for.
template <typename Call>
asio::awaitable<std::expected<void, DownloadError>> part_file_call(Call call) {
    auto done = co_await spawn_blocking(std::move(call));
    if (!done)
        co_return std::unexpected(io_error(done.error()));
    co_return std::expected<void, DownloadError>{};
}

double total_duration(const MediaPlaylist& media) {
    double sum = 0.0;
    for (const auto& segment : media.segments) sum += segment.duration;
    return sum;
}

}  // namespace

std::optional<std::uint64_t> estimate_hls_total(std::uint64_t bytes, std::uint64_t done,
                                                std::uint64_t segments) {
    if (done == 0)
        return std::nullopt;
    if (done >= segments)
        return bytes;
    const double estimate =
        static_cast<double>(segments) * (static_cast<double>(bytes) / static_cast<double>(done));
    if (!(estimate > 0.0))
        return 0;  // negative or not a number
    if (estimate >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(estimate);
}

void update_hls_progress(ProgressSender& progress, std::uint64_t bytes, std::uint64_t done,
                         std::uint64_t segments, std::uint64_t bound) {
    const std::uint64_t left = segments > done ? segments - done : 0;
    progress.send_modify([&](DownloadProgress& value) {
        value.downloaded = bytes;
        value.total = estimate_hls_total(bytes, done, segments);
        value.connections = std::min(bound, left);
    });
}

void publish_hls_progress(ProgressSender& progress, const std::filesystem::path& final_path,
                          std::uint64_t bytes, std::uint64_t done, std::uint64_t segments,
                          std::uint64_t bound) {
    const std::uint64_t left = segments > done ? segments - done : 0;
    progress.send_modify([&](DownloadProgress& value) {
        value.file_name = final_path.filename().string();
        value.downloaded = bytes;
        value.total = estimate_hls_total(bytes, done, segments);
        value.connections = std::min(bound, left);
        value.resumable = true;
    });
}

asio::awaitable<Outcome> hls_download(std::string link, std::filesystem::path folder,
                                      std::optional<std::string> file_name, DownloadOptions options,
                                      HttpClient client, CancellationToken token,
                                      ProgressSender progress) {
    // Start-up: nothing on disk changes before the partial-data file is opened, except the
    // folder.
    auto headers = build_request_headers(options.headers);
    if (!headers)
        co_return std::unexpected(std::move(headers.error()));

    auto resolved = co_await with_cancel(token, resolve_hls_playlist(client, link, *headers));
    if (!resolved)
        co_return Stopped{true};
    if (!*resolved)
        co_return std::unexpected(std::move(resolved->error()));
    const auto media = std::make_shared<const MediaPlaylist>(std::move((*resolved)->media));
    if (auto checked = check_hls_downloadable(*media); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }

    std::error_code fs_error;
    std::filesystem::create_directories(folder, fs_error);
    if (fs_error)
        co_return std::unexpected(io_error(fs_error));

    const std::string name = hls_output_file_name(
        link, file_name ? std::optional<std::string_view>(*file_name) : std::nullopt,
        hls_output_extension(*media));
    const auto final_path = prepare_side_files(folder / name);
    const auto part_path = part_path_of(final_path);
    const auto state_path = state_path_of(final_path);
    const std::uint64_t segments = media->segments.size();

    auto [done, bytes] = starting_point(options.fresh, state_path, part_path, segments);
    emit_event(EventLevel::Info, kHlsTarget, "starting HLS download", [&] {
        return Fields{{"file", final_path.string()},
                      {"segments", std::to_string(segments)},
                      {"resumed_segments", std::to_string(done)},
                      {"duration", std::to_string(total_duration(*media))}};
    });

    auto opened = co_await spawn_blocking([&] { return PartFile::open(part_path, false); });
    if (!opened)
        co_return std::unexpected(io_error(opened.error()));
    PartFile file = std::move(*opened);
    // Cutting to the record's length drops whatever was written after it was saved.
    if (auto reset = co_await part_file_call([&] { return file.set_length(bytes); }); !reset) {
        co_return std::unexpected(std::move(reset.error()));
    }
    if (auto saved = save_hls_state(link, segments, state_path, done, bytes); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }

    const std::uint64_t bound = fetch_bound(options.connections);
    publish_hls_progress(progress, final_path, bytes, done, segments, bound);

    const auto executor = co_await asio::this_coro::executor;
    auto context = std::make_shared<HlsFetchContext>(*headers, link, options.limiters, client,
                                                     token, options.retries, executor);
    auto jobs = std::make_unique<SegmentJobStream>(
        executor, done, segments, bound,
        [context, media](std::uint64_t index) { return segment_job(context, media, index); });

    // A resumed file already holds the section in front of its earlier segments.
    Shared<InitSection> current_section;
    if (done > 0)
        current_section = media->segments[done - 1].init_section;
    auto last_progress = steady_now();
    auto last_state = last_progress;

    enum class Ending { Completed, Stopped, Failed };
    Ending ending = Ending::Completed;
    std::optional<DownloadError> failure;

    for (;;) {
        auto next = co_await with_cancel(token, jobs->next());
        if (!next) {
            ending = Ending::Stopped;
            break;
        }
        if (!*next)
            break;  // every segment is in the file
        auto& [index, body] = **next;
        if (!body) {
            ending = Ending::Failed;
            failure = std::move(body.error());
            break;
        }
        const MediaSegment& segment = media->segments[index];

        // A changed initialisation section goes in front of the segment. Its length counts only
        // together with the segment, so the record never covers a section without its segment.
        std::uint64_t step = 0;
        if (!segment.init_section) {
            current_section.reset();
        } else if (!same_section(segment.init_section, current_section)) {
            auto section = co_await with_cancel(
                token,
                hls_fetch(*context, segment.init_section->url, segment.init_section->byte_range));
            if (!section) {
                ending = Ending::Stopped;
                break;
            }
            if (!*section) {
                ending = Ending::Failed;
                failure = std::move(section->error());
                break;
            }
            auto append_section = [&file, data = std::string_view((*section)->data(),
                                                                  (*section)->size()),
                                   offset = bytes + step] { return file.write_at(data, offset); };
            if (auto appended = co_await part_file_call(append_section); !appended) {
                ending = Ending::Failed;
                failure = std::move(appended.error());
                break;
            }
            step += (*section)->size();
            context->buffers.give(std::move(**section));
            current_section = segment.init_section;
        }
        auto append_body = [&file, data = std::string_view(body->data(), body->size()),
                            offset = bytes + step] { return file.write_at(data, offset); };
        if (auto appended = co_await part_file_call(append_body); !appended) {
            ending = Ending::Failed;
            failure = std::move(appended.error());
            break;
        }
        step += body->size();
        bytes += step;
        done = index + 1;
        emit_event(EventLevel::Debug, kHlsTarget, "segment written", [&] {
            return Fields{{"segment", std::to_string(index)},
                          {"bytes", std::to_string(body->size())}};
        });
        context->buffers.give(std::move(*body));

        const auto now = steady_now();
        if (now - last_progress >= kProgressInterval) {
            update_hls_progress(progress, bytes, done, segments, bound);
            last_progress = now;
        }
        if (now - last_state >= kStateInterval) {
            if (auto saved = save_hls_state(link, segments, state_path, done, bytes); !saved) {
                ending = Ending::Failed;
                failure = std::move(saved.error());
                break;
            }
            last_state = now;
        }
    }

    // Jobs still running are abandoned; their requests are dropped.
    jobs.reset();
    update_hls_progress(progress, bytes, done, segments, 0);

    if (ending == Ending::Failed) {
        if (auto saved = save_hls_state(link, segments, state_path, done, bytes); !saved) {
            co_return std::unexpected(std::move(saved.error()));
        }
        co_return std::unexpected(std::move(*failure));
    }
    if (ending == Ending::Stopped) {
        if (auto saved = save_hls_state(link, segments, state_path, done, bytes); !saved) {
            co_return std::unexpected(std::move(saved.error()));
        }
        if (auto synced = co_await part_file_call([&] { return file.sync(); }); !synced) {
            co_return std::unexpected(std::move(synced.error()));
        }
        co_return Stopped{true};
    }

    if (auto synced = co_await part_file_call([&] { return file.sync(); }); !synced) {
        co_return std::unexpected(std::move(synced.error()));
    }
    (void)file.close();
    std::filesystem::rename(part_path, final_path, fs_error);
    if (fs_error)
        co_return std::unexpected(io_error(fs_error));
    std::filesystem::remove(state_path, fs_error);  // a leftover state file does no harm
    progress.send_modify([&](DownloadProgress& value) { value.total = bytes; });
    co_return Completed{final_path};
}

}  // namespace quillmar::core::hls
