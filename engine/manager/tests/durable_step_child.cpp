// A manager in a process of its own that takes one step on downloads, for the tests of what a
// power cut right after (or during) the step leaves on the disk.
//
//     manager_durable_step_child <data dir> <folder a> <folder b> <size> <step> [<url> <ffmpeg>]
//
// Steps:
//   setup     enters a completed "r.bin" (its file) and a paused "p.bin" (its partial data and
//             resume state) in folder a, the files' bytes durable_bytes() of <size>
//   rename    renames them to "r2.bin" and "p2.bin"
//   remove    removes both with their files, and waits until the files are deleted
//   remove-once  removes both with their files, and ends once the removal has tried to delete
//             them (a deletion that fails leaves its note)
//   move      moves both to folder b
//   convert   enters an HLS download "v.ts" of <url> into folder a and waits until it is
//             converted by <ffmpeg> and completed
// After the step it says "done" and ends, or with DURABLE_STEP_WAIT set waits to be killed (an
// ending process would close the database and flush more than the step did).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/settings_control.hpp"
#include "engine/manager/tests/durable_step_files.hpp"

using namespace quillmar::engine;

namespace {

int fail(const Error& error) {
    std::fprintf(stderr, "%s\n", error.engine_error_text().c_str());
    return 1;
}

std::vector<std::int64_t> ids_of(Manager& manager) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, record] : manager.state.lock()->records) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <data dir> <folder a> <folder b> <size> "
                     "setup|rename|remove|remove-once|move|convert [<url> <ffmpeg>]\n",
                     argv[0]);
        return 2;
    }
    const std::string folder_a = argv[2];
    const std::string folder_b = argv[3];
    const std::uint64_t size = std::stoull(argv[4]);
    const std::string step = argv[5];
    auto opened = open_manager(argv[1], folder_a);
    if (!opened) {
        return fail(opened.error());
    }
    Manager& manager = *opened->manager;

    if (step == "setup") {
        for (const bool completed : {true, false}) {
            DownloadRecord record;
            record.url = quillmar::test::durable_url(completed);
            record.file_name = quillmar::test::durable_name(completed);
            record.save_dir = folder_a;
            record.status = completed ? DownloadStatus::completed : DownloadStatus::paused;
            if (auto id = enter_new_download(manager, record, {}); !id) {
                return fail(id.error());
            }
            quillmar::test::write_durable_files(folder_a, completed, size);
        }
    } else if (step == "rename") {
        for (const std::int64_t id : ids_of(manager)) {
            const bool completed =
                manager.state.lock()->records.at(id).status == DownloadStatus::completed;
            if (auto done = rename_download(manager, id, completed ? "r2.bin" : "p2.bin"); !done) {
                return fail(done.error());
            }
        }
    } else if (step == "remove") {
        const auto ids = ids_of(manager);
        // Nothing of theirs is busy: the call has tried the deletions before it returns (a
        // deletion that meets a link keeps its note, and the names with it, for the next start).
        if (auto done = remove_downloads(manager, ids, true); !done) {
            return fail(done.error());
        }
    } else if (step == "remove-once") {
        // The start marks the finished file of a list that kept no marks in its look at the
        // folders: the removal waits for it, so that its note names the file it is to delete.
        while (!manager.state.lock()->folders_checked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Nothing of theirs is busy: the call deletes the files before it returns.
        if (auto done = remove_downloads(manager, ids_of(manager), true); !done) {
            return fail(done.error());
        }
    } else if (step == "move") {
        for (const std::int64_t id : ids_of(manager)) {
            auto done = opened->runtime->block_on(move_download(opened->manager, id, folder_b));
            if (!done) {
                return fail(done.error());
            }
        }
    } else if (step == "convert" && argc == 8) {
        Settings settings = snapshot_settings(manager);
        settings.ffmpeg_path = argv[7];
        settings.convert_ts_to_mp4 = true;
        if (auto updated = update_settings(manager, settings); !updated) {
            return fail(updated.error());
        }
        DownloadRecord record;
        record.url = argv[6];
        record.file_name = "v.ts";
        record.kind = DownloadKind::hls;
        record.save_dir = folder_a;
        record.status = DownloadStatus::queued;
        auto id = enter_new_download(manager, record, {});
        if (!id) {
            return fail(id.error());
        }
        for (;;) {
            {
                auto state = manager.state.lock();
                const auto& entered = state->records.at(*id);
                if (!state->is_running(*id) && entered.status != DownloadStatus::queued &&
                    entered.status != DownloadStatus::downloading) {
                    if (entered.status != DownloadStatus::completed) {
                        std::fprintf(stderr, "the download ended %s\n",
                                     std::string(download_status_text(entered.status)).c_str());
                        return 1;
                    }
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        std::fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    std::printf("done\n");
    std::fflush(stdout);
    if (std::getenv("DURABLE_STEP_WAIT") != nullptr) {
        for (;;) {
            ::pause();
        }
    }
    opened->runtime->shutdown();
    return 0;
}
