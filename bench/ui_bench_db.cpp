// quillmar-ui-bench-db: writes a quillmar.db with many downloads through the engine's own store
// code (schema, settings row, INSERT), for the desktop program's scale benchmark (bench/ui-scale).
//
//   quillmar-ui-bench-db DATA_DIR COUNT DOWNLOADS_DIR [--queued] [--url BASE]
//
// Rows cycle through the six categories; most are completed, the rest paused, failed or
// scheduled (with --queued every row is left queued, as after a crash). Every tenth file name
// holds "rmset", so a search for it finds a tenth of the list; the first 5,000 hold "halfset" and
// the first 9,999 "mostset", for the removals of 5,000 and 9,999. The links point at BASE
// (default http://127.0.0.1:9, where nothing answers). The settings let 10 downloads run
// at once with one connection each, and turn off everything that would reach past loopback
// (update check) or wait for a person (clipboard watcher, notifications).

#include "engine/store/download_store.hpp"
#include "engine/store/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quillmar::engine;

namespace {

constexpr const char* extensions[] = {".mp4", ".mp3", ".pdf", ".zip", ".deb", ".bin"};
constexpr Category categories[] = {Category::video,      Category::music,    Category::documents,
                                   Category::compressed, Category::programs, Category::other};

int fail(const std::string& what, const Error& error) {
    std::fprintf(stderr, "quillmar-ui-bench-db: %s: %s\n", what.c_str(), error.message().c_str());
    return 1;
}

DownloadRecord row(long n, const std::string& folder, bool queued, const std::string& url_base) {
    DownloadRecord r;
    const std::size_t kind = static_cast<std::size_t>(n) % 6;
    char name[96];
    std::snprintf(name, sizeof name, "%s-%05ld%s%s%s",
                  n % 10 == 0 ? "rmset-report" : "archive-item", n, n <= 5000 ? "-halfset" : "",
                  n <= 9999 ? "-mostset" : "", extensions[kind]);
    r.file_name = name;
    r.url = url_base + "/library/" + std::to_string(n / 100) + "/" + r.file_name;
    r.save_dir = folder;
    r.category = categories[kind];
    r.total = 1'000'000 + (n * 7919) % 50'000'000;
    r.resumable = true;
    r.added_at = 1'700'000'000'000LL + n * 60'000LL;
    if (queued) {
        r.status = DownloadStatus::queued;
        r.downloaded = *r.total / 3;
        return r;
    }
    switch (n % 20) {
        case 1:
        case 2:
            r.status = DownloadStatus::paused;
            r.downloaded = *r.total / 2;
            break;
        case 3:
            r.status = DownloadStatus::failed;
            r.error = "server returned 503 Service Unavailable";
            r.downloaded = *r.total / 4;
            break;
        case 4:
            r.status = DownloadStatus::scheduled;
            break;
        default:
            r.status = DownloadStatus::completed;
            r.downloaded = *r.total;
            r.completed_at = r.added_at + 90'000;
            break;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: quillmar-ui-bench-db DATA_DIR COUNT DOWNLOADS_DIR [--queued] "
                     "[--url BASE]\n");
        return 1;
    }
    const std::filesystem::path dir = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string downloads = argv[3];
    bool queued = false;
    std::string url_base = "http://127.0.0.1:9";
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--queued") {
            queued = true;
        } else if (arg == "--url" && i + 1 < argc) {
            url_base = argv[++i];
        }
    }
    std::filesystem::create_directories(dir);

    auto db = sqlite::Connection::open(dir / "quillmar.db");
    if (!db) {
        return fail("opening the database", db.error());
    }
    if (auto prepared = prepare_database(*db); !prepared) {
        return fail("preparing the database", prepared.error());
    }
    Settings settings = default_settings(downloads);
    settings.max_parallel = 10;
    settings.max_connections = 1;
    settings.check_updates = false;
    settings.monitor_clipboard = false;
    settings.notify_on_complete = false;
    settings.close_to_tray = false;
    settings.run_at_startup = false;
    const HeaderProtection none;
    if (auto saved = save_settings(*db, settings, none); !saved) {
        return fail("writing the settings", saved.error());
    }
    if (auto begun = db->execute_batch("BEGIN"); !begun) {
        return fail("beginning", begun.error());
    }
    for (long n = 1; n <= count; ++n) {
        if (auto inserted = insert_download(*db, row(n, downloads, queued, url_base), {}, none);
            !inserted) {
            return fail("inserting row " + std::to_string(n), inserted.error());
        }
    }
    if (auto committed = db->execute_batch("COMMIT"); !committed) {
        return fail("committing", committed.error());
    }
    return 0;
}
