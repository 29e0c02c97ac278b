#include "engine/manager/post_process.hpp"

#include "base/ascii.hpp"
#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "core/download/side_files.hpp"
#include "engine/ytdlp/tool_paths.hpp"

#include <asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/download/final_name.hpp"
#include "core/download/finished_file.hpp"
#include "core/download/side_files.hpp"
#include "core/url/url.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager.hpp"
#include "platform/child_process.hpp"
#include "platform/mark_of_web.hpp"

namespace quillmar::engine {

namespace fs = std::filesystem;

bool has_ts_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") {
        return false;
    }
    return base::ascii_iequals(std::string_view(name).substr(dot + 1), "ts");
}

std::vector<std::string> remux_arguments(const fs::path& ffmpeg, const fs::path& input,
                                         const fs::path& output) {
    return {ffmpeg.string(),
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-i",
            input.string(),
            "-map",
            "0",
            "-c",
            "copy",
            "-bsf:a",
            "aac_adtstoasc",
            "-movflags",
            "+faststart",
            "-f",
            "mp4",
            output.string()};
}

namespace {

// The private folders of conversions, beside the .ts they convert.
constexpr std::string_view kWorkPrefix = ".qmconvert-";
// Names inside a private folder: ffmpeg's output, and what a crash after the output was whole
// leaves for the next start (the identities of the .ts and of the .mp4).
const std::string kOutputName = "video.mp4";
const std::string kNoteName = "note";

void step(std::string_view name) {
    if (conversion_step_hook != nullptr) {
        conversion_step_hook(name);
    }
}

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The boxes from `at` to `end` of the file fill it exactly; the types met on that level are
// added to `types`.
bool boxes_fill(std::ifstream& in, std::uint64_t at, std::uint64_t end,
                std::vector<std::string>& types) {
    while (at < end) {
        unsigned char head[16];
        if (end - at < 8 || !in.seekg(static_cast<std::streamoff>(at)) ||
            !in.read(reinterpret_cast<char*>(head), 8)) {
            return false;
        }
        std::uint64_t size = big_endian(head, 4);
        std::uint64_t header = 8;
        if (size == 1) {  // the size follows the type, in 64 bits, and counts those 16 bytes
            if (end - at < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) {
                return false;
            }
            size = big_endian(head + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;  // the last box, to the end
        }
        if (size < header || size > end - at) {
            return false;  // cut short: the disk filled, or the writer died
        }
        types.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
        if (types.back() == "moov") {
            // A movie box must hold a movie header and at least one track to play.
            std::vector<std::string> inside;
            if (!boxes_fill(in, at + header, at + size, inside) ||
                std::ranges::find(inside, "mvhd") == inside.end() ||
                std::ranges::find(inside, "trak") == inside.end()) {
                return false;
            }
        }
        at += size;
    }
    return true;
}

}  // namespace

ConversionStepHook conversion_step_hook = nullptr;

bool is_complete_mp4(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uint64_t length = fs::file_size(file, ec);
    if (!in || ec) {
        return false;
    }
    std::vector<std::string> types;
    return boxes_fill(in, 0, length, types) && std::ranges::find(types, "moov") != types.end();
}

ConvertedInput::ConvertedInput(base::HeldFolder folder, base::Fd input, std::string input_name,
                               base::PrivateFolder work)
    : folder_(std::move(folder))
    , input_(std::move(input))
    , input_name_(std::move(input_name))
    , work_(std::move(work)) {}

void ConvertedInput::finish() {
    if (std::exchange(finished_, true)) {
        return;
    }
    step("recorded");
    if (const auto id = base::file_id(input_.get())) {
        (void)base::remove_if_same(folder_.fd(), input_name_, *id);
    }
    // Its resume state served the .ts alone.
    const std::string state = core::state_path_of(input_name_).string();
    (void)try_delete_side_file_at(folder_.fd(), state, SideFile::state);
    // The note goes only once the deletions are on the disk: otherwise a power cut could bring
    // the .ts back with nothing left to say it is no one's.
    if (folder_.sync()) {
        return;
    }
    work_.remove();
}

namespace {

// ffmpeg reports some failures to write its output, a full disk among them, and still exits 0.
bool reports_write_failure(std::string_view errors) {
    for (const std::string_view sign :
         {"Error writing trailer", "Error closing file", "No space left on device"}) {
        if (errors.find(sign) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool reports_no_room(std::string_view errors) {
    return errors.find("No space left on device") != std::string_view::npos;
}

// Whether the file system of the folder open at `folder` has less room left than `needed`.
bool short_of_room(int folder, std::uint64_t needed) {
    struct statvfs info {};
    if (::fstatvfs(folder, &info) != 0) {
        return false;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize < needed;
}

// ffmpeg's exit, and whether its error output reported a failure to write. The output is read
// to its end first, a line at a time, so that a child with much to say (an error for each
// packet of a damaged stream) neither blocks on a full pipe nor piles up in memory.
struct ChildEnd {
    platform::ExitStatus status;
    bool write_failed = false;
    bool no_room = false;
};

asio::awaitable<ChildEnd> finish_child(platform::ChildProcess& child) {
    ChildEnd end;
    while (auto line = co_await child.read_stderr_line()) {
        end.write_failed = end.write_failed || reports_write_failure(*line);
        end.no_room = end.no_room || reports_no_room(*line);
    }
    end.status = co_await child.wait();
    co_return end;
}

// A conversion about to run: the download folder as its run held it, the .ts that run wrote held
// open, and the private folder in which ffmpeg writes. Both programs reach the .ts and the
// private folder through the descriptors: a name swapped in the shared folder meanwhile is never
// followed.
struct Workplace {
    base::HeldFolder folder;
    fs::path folder_path;  // where the download's row says the folder is
    base::Fd input;
    std::string input_name;
    base::PrivateFolder work;
    fs::path source;   // the .ts as opened
    fs::path workdir;  // the private folder
};

// What the person reads on a download whose .ts was not converted because it, or its folder, is
// not what the run left.
std::string not_the_saved_file(const fs::path& file) {
    return "the .mp4 was not made: the file at " + file.string() +
           " is not the one this download saved; the .ts is kept";
}
std::string not_the_saved_folder(const fs::path& folder) {
    return "the .mp4 was not made: the folder " + folder.string() +
           " is not the one this download saved into; the .ts is kept";
}

// Whether the folder held is the one at `path` now, reached by the safe walk: a folder moved
// aside would have the row name an .mp4 that is not at its path, and one swapped for a link on
// the way would lead into a folder that is not the download's.
bool still_at(const base::HeldFolder& held, const fs::path& path) {
    const auto now = open_download_folder(path.string());
    const auto id = base::file_id(held.fd());
    return now && id && base::file_id(now->fd()) == id;
}

fs::path folder_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Why a conversion made no .mp4: a full disk, or a folder or file that is not the download's,
// is the person's to hear of (the .ts stays and plays); the rest leaves the download as it
// finished.
struct NotConverted {
    bool no_room = false;
    std::string refused;  // empty: not refused
};

// Only the file the run finished, in the folder the run held while that folder is still where
// the row says, the person's own with one link and unchanged since: anything else at the name
// is refused before ffmpeg ever reads it.
std::expected<Workplace, NotConverted> prepare_workplace(const core::Completed& finished) {
    const fs::path folder_path = folder_of(finished.path);
    if (!finished.folder.valid() || !still_at(finished.folder, folder_path)) {
        return std::unexpected(NotConverted{.refused = not_the_saved_folder(folder_path)});
    }
    std::string name = finished.path.filename().string();
    auto file = base::open_regular_at(finished.folder.fd(), name);
    if (!file || !finished.mark || core::own_file_mark(file->get()) != finished.mark) {
        return std::unexpected(NotConverted{.refused = not_the_saved_file(finished.path)});
    }
    auto work = base::PrivateFolder::create(finished.folder.fd(), folder_path, kWorkPrefix);
    if (!work) {
        return std::unexpected(NotConverted{});
    }
    fs::path source = base::descriptor_path(file->get()).value_or(finished.path);
    fs::path workdir = base::descriptor_path(work->fd()).value_or(work->path());
    return Workplace{finished.folder,  folder_path,       std::move(*file),  std::move(name),
                     std::move(*work), std::move(source), std::move(workdir)};
}

// A file of the conversion as the note names it: an inode number is handed out again once its
// file is deleted, so its size and modification time (to the nanosecond) go with it. The
// device is kept for the reader but not compared: some file systems (btrfs) give another
// device number at each mount, and the note is only read for files of its own folder.
struct NotedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    bool same_file(const NotedFile& other) const {
        return inode == other.inode && size == other.size && modified_s == other.modified_s &&
               modified_ns == other.modified_ns;
    }
};

NotedFile noted_of(const struct stat& info) {
    return NotedFile{.device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .size = static_cast<std::uint64_t>(info.st_size),
                     .modified_s = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<NotedFile> noted_fd(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return noted_of(info);
}

// Only a file of this user's is looked at: the conversion never deletes another's.
std::optional<NotedFile> noted_at(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return noted_of(info);
}

std::string note_line(const NotedFile& file) {
    return std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
           std::to_string(file.size) + " " + std::to_string(file.modified_s) + " " +
           std::to_string(file.modified_ns) + "\n";
}

bool is_no_room(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

// Gives ffmpeg's good output its .mp4 name, on the disk for good before anything depends on it:
// the .mp4's bytes and the note first, then its name, the folder flushed after it. A flush that
// fails is a failure: the placed .mp4 goes again and the download keeps its .ts.
std::expected<Remuxed, NotConverted> place_output(Workplace& place) {
    const fs::path output = place.workdir / kOutputName;
    const auto input_noted = noted_fd(place.input.get());
    if (!is_complete_mp4(output)) {
        return std::unexpected(NotConverted{
            .no_room = input_noted && short_of_room(place.work.fd(), input_noted->size)});
    }
    auto written = base::open_regular_at(place.work.fd(), kOutputName);
    if (!written || !input_noted) {
        return std::unexpected(NotConverted{});
    }
    // A finished file is the person's to change: readable by others at most, as every other.
    struct stat made {};
    if (::fstat(written->get(), &made) != 0 || ::fchmod(written->get(), made.st_mode & 0644) != 0) {
        return std::unexpected(NotConverted{});
    }
    if (const auto synced = base::sync_fd(written->get()); synced) {
        return std::unexpected(NotConverted{.no_room = is_no_room(synced)});
    }
    const auto output_noted = noted_fd(written->get());
    // Which files are the conversion's, for the next start should this run end before the .ts
    // has gone.
    base::AtomicWriteOptions note_options;
    note_options.mode = 0600;
    if (!output_noted) {
        return std::unexpected(NotConverted{});
    }
    if (auto noted = base::write_file_atomically(place.workdir / kNoteName,
                                                 note_line(*input_noted) + note_line(*output_noted),
                                                 note_options);
        !noted) {
        return std::unexpected(NotConverted{.no_room = is_no_room(noted.error())});
    }
    // The private folder's own entry, so that the note outlasts a power cut as the .mp4 will.
    if (const auto synced = place.folder.sync(); synced) {
        return std::unexpected(NotConverted{.no_room = is_no_room(synced)});
    }
    step("converted");
    // A download folder moved or swapped meanwhile: the row's folder no longer holds the .ts.
    if (!still_at(place.folder, place.folder_path)) {
        return std::unexpected(NotConverted{.refused = not_the_saved_folder(place.folder_path)});
    }
    // The private folder as the walk finds it below the download folder must be the one
    // ffmpeg wrote in: a folder put at its name meanwhile gives nothing away.
    auto work = place.folder.open_below(place.work.name());
    if (!work || base::file_id(work->fd()) != base::file_id(place.work.fd())) {
        return std::unexpected(NotConverted{});
    }
    const std::string wanted = fs::path(place.input_name).replace_extension("mp4").string();
    // The first free .mp4 name: a file or a link that took a name meanwhile is never replaced.
    auto placed = core::move_to_final_name_at(*work, kOutputName, place.folder, wanted, false, {});
    if (!placed) {
        return std::unexpected(NotConverted{});
    }
    // Both ends of the rename: the folder it left and the one it entered.
    std::error_code synced = base::sync_fd(place.work.fd());
    if (!synced) {
        synced = place.folder.sync();
    }
    if (synced) {
        // Not on the disk: no row may name it. Taken back while it is still the file made.
        if (const auto now = noted_at(place.folder.fd(), *placed);
            now && now->same_file(*output_noted)) {
            (void)::unlinkat(place.folder.fd(), placed->c_str(), 0);
        }
        return std::unexpected(NotConverted{.no_room = is_no_room(synced)});
    }
    step("placed");
    return Remuxed{
        place.folder_path / *placed, core::own_file_mark(written->get()),
        std::make_shared<ConvertedInput>(std::move(place.folder), std::move(place.input),
                                         std::move(place.input_name), std::move(place.work))};
}

// What came of ffmpeg's run (`ended` empty: it was stopped), settled on the disk: a good
// output placed, or the private folder cleared and, when ffmpeg ran short, why.
struct Settled {
    std::optional<Remuxed> finished;
    NotConverted not_converted;
};

Settled settle_output(Workplace& place, const std::optional<ChildEnd>& ended) {
    Settled out;
    if (ended && ended->status.success() && !ended->write_failed) {
        if (auto placed = place_output(place)) {
            out.finished = std::move(*placed);
            return out;
        } else {
            out.not_converted = std::move(placed.error());
        }
    } else if (ended) {
        const auto noted = noted_fd(place.input.get());
        out.not_converted.no_room =
            ended->no_room || (noted && short_of_room(place.work.fd(), noted->size));
    }
    place.work.remove();
    // Its close may wait on a mount that flushes on close: here, not on an engine thread.
    place.input.reset();
    return out;
}

}  // namespace

asio::awaitable<std::optional<Remuxed>> remux_ts_to_mp4(Manager& manager, std::int64_t id,
                                                        const fs::path& ffmpeg,
                                                        const core::Completed& input,
                                                        core::CancellationToken token) {
    step("starting");
    {
        auto state = manager.state.lock();
        if (auto* work = state->find_work(id)) {
            work->converting = true;  // the run's work entry
        }
    }
    manager.notify_downloads_changed();

    std::optional<Remuxed> finished;
    bool no_room = false;
    std::string refused;
    // The walk and the checks wait on the download's disk: on its queue, never on an engine
    // thread. A named job: g++ 12 destroys a lambda temporary with owning captures twice inside
    // co_await.
    auto prepare = [finished = input] {
        return prepare_workplace(finished);
    };
    const std::vector<std::string> folders{input.path.parent_path().string()};
    auto place = co_await run_file_job(manager, folders, std::move(prepare));
    if (!place) {
        refused = std::move(place.error().refused);
    } else {
        // Built before the call: g++ 12 destroys a braced temporary twice when it sits in the
        // same expression as a co_await.
        const auto executor = co_await asio::this_coro::executor;
        platform::ChildOptions command;
        command.argv = remux_arguments(ffmpeg, place->source, place->workdir / kOutputName);
        command.stderr_mode = platform::ChildOutput::capture;
        auto child = platform::ChildProcess::start(executor, std::move(command));
        std::optional<ChildEnd> ended;
        if (child) {
            try {
                ended = co_await core::with_cancel(token, finish_child(*child));
            } catch (const std::exception&) {
                ended.emplace();  // the wait failed: treated as a failed remux
            }
            if (!ended) {
                // Stopped: the download stays completed with its .ts file.
                child->kill();
                try {
                    co_await child->wait();
                } catch (const std::exception&) {
                }
            }
        }
        // Placing the .mp4 or clearing the private folder waits on the disk as the walk did.
        auto held = std::make_shared<Workplace>(std::move(*place));
        auto settle = [held, ended] {
            return settle_output(*held, ended);
        };
        auto settled = co_await run_file_job(manager, folders, std::move(settle));
        finished = std::move(settled.finished);
        no_room = settled.not_converted.no_room;
        refused = std::move(settled.not_converted.refused);
    }

    {
        auto state = manager.state.lock();
        if (auto* work = state->find_work(id)) {
            work->converting = false;
        }
        if (no_room) {
            refused = "the .mp4 was not made: no space left on the disk; the .ts is kept";
        }
        if (!refused.empty()) {
            // The download stays completed with its .ts; the person hears why no .mp4 came.
            if (const auto found = state->records.find(id); found != state->records.end()) {
                found->second.error = std::move(refused);
            }
        }
    }
    co_return finished;
}

asio::awaitable<PostProcessed> post_process_completed(Manager& manager, std::int64_t id,
                                                      DownloadKind kind, core::Completed finished,
                                                      core::CancellationToken token) {
    if (!has_ts_extension(finished.path)) {
        co_return PostProcessed{std::move(finished), nullptr};
    }
    const Settings settings = snapshot_settings(manager);
    if (kind != DownloadKind::hls || !settings.convert_ts_to_mp4) {
        co_return PostProcessed{std::move(finished), nullptr};
    }
    const auto ffmpeg = ytdlp::ffmpeg_location(manager.base_dir, settings.ffmpeg_path);
    if (!ffmpeg) {
        co_return PostProcessed{std::move(finished), nullptr};
    }
    if (auto remuxed = co_await remux_ts_to_mp4(manager, id, *ffmpeg, finished, std::move(token))) {
        finished.path = std::move(remuxed->mp4);
        finished.mark = remuxed->mark;
        co_return PostProcessed{std::move(finished), std::move(remuxed->input)};
    }
    co_return PostProcessed{std::move(finished), nullptr};
}

namespace {

// Deletes `name` when it is still the file `expected` names.
bool same_noted_file_unlinked(int folder, const std::string& name, const NotedFile& expected) {
    const auto now = noted_at(folder, name);
    return now && now->same_file(expected) && ::unlinkat(folder, name.c_str(), 0) == 0;
}

struct Note {
    NotedFile input;
    NotedFile output;
};

// A note of an earlier version named files by device and inode alone, which says too little
// to delete anything by: it reads as none.
std::optional<Note> read_note(const base::PrivateFolder& work) {
    auto file = base::open_regular_at(work.fd(), kNoteName);
    if (!file) {
        return std::nullopt;
    }
    auto text = base::read_all(file->get());
    if (!text) {
        return std::nullopt;
    }
    std::istringstream in(*text);
    std::string first, second;
    if (!std::getline(in, first) || !std::getline(in, second)) {
        return std::nullopt;
    }
    const auto parse = [](const std::string& line) -> std::optional<NotedFile> {
        std::istringstream fields(line);
        NotedFile file;
        if (!(fields >> file.device >> file.inode >> file.size >> file.modified_s >>
              file.modified_ns)) {
            return std::nullopt;
        }
        return file;
    };
    const auto input = parse(first);
    const auto output = parse(second);
    if (!input || !output) {
        return std::nullopt;
    }
    return Note{*input, *output};
}

bool named_by_a_download(const DownloadRecords& records, const std::string& folder,
                         const std::string& name) {
    return std::ranges::any_of(records, [&](const auto& entry) {
        return entry.second.file_name == name && same_path(entry.second.save_dir, folder);
    });
}

// The conversion's files in `folder` that no download names: the run ended between the .mp4's
// placement and the row, or between the row and the .ts's deletion.
void remove_unowned(int folder_fd, const std::string& folder, const Note& note,
                    const DownloadRecords& records) {
    bool removed = false;
    for (const auto& name : base::folder_names(folder_fd)) {
        const auto found = noted_at(folder_fd, name);
        if (!found || (!found->same_file(note.input) && !found->same_file(note.output)) ||
            named_by_a_download(records, folder, name)) {
            continue;
        }
        if (!same_noted_file_unlinked(folder_fd, name, *found)) {
            continue;
        }
        removed = true;
        if (found->same_file(note.input)) {
            // Its resume state went with the row that named it.
            const std::string state = core::state_path_of(name).string();
            if (base::is_own_file_at(folder_fd, state)) {
                (void)::unlinkat(folder_fd, state.c_str(), 0);
            }
        }
    }
    if (removed) {
        (void)base::sync_fd(folder_fd);
    }
}

}  // namespace

void remove_leftover_conversions(const DownloadRecords& records) {
    std::set<std::string> folders;
    for (const auto& [id, record] : records) {
        if (record.kind == DownloadKind::hls) {
            folders.insert(record.save_dir);
        }
    }
    for (const auto& folder : folders) {
        // Reached by the safe walk: a folder on the way swapped for a link leads nowhere.
        auto folder_fd = open_download_folder(folder);
        if (!folder_fd) {
            continue;
        }
        for (const auto& name : base::folder_names(folder_fd->fd())) {
            if (!name.starts_with(kWorkPrefix)) {
                continue;
            }
            auto work = base::PrivateFolder::adopt(folder_fd->fd(), name);
            if (!work) {
                continue;  // not ours, or a live conversion's
            }
            if (const auto note = read_note(*work)) {
                remove_unowned(folder_fd->fd(), folder, *note, records);
            }
            work->remove();
        }
    }
}

std::string zone_identifier_url(std::string_view link) {
    auto url = core::parse_url(trim_unicode_whitespace(link));
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        return {};
    }
    std::string text = url->scheme + "://" + url->host;
    if (url->port) {
        text += ":" + std::to_string(*url->port);
    }
    text += url->path;
    if (url->query) {
        text += "?" + *url->query;
    }
    if (url->fragment) {
        text += "#" + *url->fragment;
    }
    return text;
}

MarkOfTheWeb mark_of_the_web_for(const DownloadRecord& record,
                                 const std::vector<HttpHeader>& headers) {
    MarkOfTheWeb mark;
    for (const auto& header : headers) {
        if (base::ascii_iequals(header.name, "referer")) {
            mark.referrer_url = zone_identifier_url(header.value);
            break;
        }
    }
    mark.host_url = zone_identifier_url(record.url);
    return mark;
}

FinishedLook mark_finished_file(const base::HeldFolder& folder, const std::string& name,
                                const std::optional<MarkOfTheWeb>& mark,
                                const std::optional<core::FileMark>& written) {
    FinishedLook look;
    if (written) {
        look.mark = FileMark{
            .inode = written->inode, .size = written->size, .mtime_ns = written->modified_ns};
    }
    // O_NONBLOCK: a FIFO put at the name must not hold the finish until a writer comes.
    const auto opened = base::open_file_at(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (!opened || ::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return look;
    }
    if (written && (static_cast<std::uint64_t>(info.st_dev) != written->device ||
                    static_cast<std::uint64_t>(info.st_ino) != written->inode)) {
        return look;  // not the file the run wrote: not the download's to mark
    }
    auto given = [](const std::string& link) {
        return link.empty() ? std::nullopt : std::optional<std::string>(link);
    };
    if (mark) {
        (void)platform::write_mark_of_web(opened->get(), given(mark->host_url),
                                          given(mark->referrer_url));
    }
    look.length = static_cast<std::uint64_t>(info.st_size);
    // Taken after the mark of the web, which leaves the modification time as it is.
    if (written || (info.st_nlink == 1 && base::owned_by_user(info, opened->get()))) {
        look.mark = mark_of(info);
    }
    return look;
}

}  // namespace quillmar::engine
