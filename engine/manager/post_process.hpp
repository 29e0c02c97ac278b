#pragma once
// Post-processing of a finished download: the remux of HLS .ts files to .mp4 with ffmpeg, and
// the mark of the web on the final file. Nothing here ever fails the download.
//
// remux runs on the download's run task (engine runtime); the rest is plain file work on the
// calling thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/fd.hpp"
#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "engine/manager/manager.hpp"
#include "engine/store/records.hpp"

namespace quillmar::engine {

class Manager;

// True when the file name has the extension "ts" in any ASCII case (".ts" alone has none).
bool has_ts_extension(const std::filesystem::path& path);

// ffmpeg's command line for the remux (program first).
std::vector<std::string> remux_arguments(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& input,
                                         const std::filesystem::path& output);

// Whether `file` is a whole MP4: its top-level boxes fill it exactly, and one is a movie box
// ("moov") whose boxes fill it exactly and include the movie header ("mvhd") and a track
// ("trak"), without which nothing can play it.
bool is_complete_mp4(const std::filesystem::path& file);

// A conversion whose .mp4 is in place while the .ts it was made from is still on the disk. The
// .ts goes only once the download's row names the .mp4: a crash in between leaves a row whose
// file is there (and the next start, remove_leftover_conversions, the rest). Holds the .ts open,
// so that only the file converted is ever deleted, the download folder as its run held it, and
// the conversion's private folder locked. Blocking file work; any thread, one at a time.
class ConvertedInput {
  public:
    ConvertedInput(base::HeldFolder folder, base::Fd input, std::string input_name,
                   base::PrivateFolder work);
    ConvertedInput(const ConvertedInput&) = delete;
    ConvertedInput& operator=(const ConvertedInput&) = delete;
    // Without finish(), everything stays for the next start.
    ~ConvertedInput() = default;

    // Deletes the .ts when the file under its name is still the one converted (a file put there
    // meanwhile stays), then the private folder, in the folder's current place.
    void finish();

  private:
    base::HeldFolder folder_;
    base::Fd input_;
    std::string input_name_;
    base::PrivateFolder work_;
    bool finished_ = false;
};

struct Remuxed {
    std::filesystem::path mp4;
    std::optional<core::FileMark> mark;  // the .mp4's, as placed
    std::shared_ptr<ConvertedInput> input;
};

// Remuxes the .ts a run finished (`input`: its path, the folder the run held and the file's
// mark) to .mp4 while its work entry says `converting`. Only that file is converted, in that
// folder, and only while the folder is still at the path the row names: anything else there (a
// folder moved or swapped, another file at the name, the file changed, another owner's, a second
// link) is refused, with the reason on the download's record, before ffmpeg runs. ffmpeg reads
// the .ts as it was opened and writes only inside a private folder (mode 0700) made in the
// download folder; only a good result (exit 0, no write failure reported, a whole MP4), flushed
// to the disk, takes the first free of "<stem>.mp4", "<stem> (1).mp4", ... in that folder (never
// replacing a file or a link, nor taking a name whose partial-data files lie there), and the
// folder is flushed after it. Returns the .mp4 and the .ts still to delete; none on any failure
// or when `token` fires (ffmpeg is killed), the private folder removed and the .ts kept.
asio::awaitable<std::optional<Remuxed>> remux_ts_to_mp4(Manager& manager, std::int64_t id,
                                                        const std::filesystem::path& ffmpeg,
                                                        const core::Completed& input,
                                                        core::CancellationToken token);

struct PostProcessed {
    core::Completed completed;                  // the file the download ends with, and its mark
    std::shared_ptr<ConvertedInput> converted;  // set when it is a conversion's .mp4
};

// The post-processing of a Completed outcome: the remux when the kind is hls, the file is a .ts,
// `convert_ts_to_mp4` is on and ffmpeg is found.
asio::awaitable<PostProcessed> post_process_completed(Manager& manager, std::int64_t id,
                                                      DownloadKind kind, core::Completed finished,
                                                      core::CancellationToken token);

// At start, before any download runs: the private folders that conversions of an earlier run
// left in the folders of the HLS downloads go, and with them the file that such a crash left
// without a row (the placed .mp4 when the row still names the .ts, the .ts with its resume state
// when the row names the .mp4). Only folders of this user, mode 0700, not links, and not held
// by a live conversion.
void remove_leftover_conversions(const DownloadRecords& records);

// Test seam: called at "starting" (the run has ended; nothing of it is looked at yet),
// "converted" (the .mp4 is whole in the private folder), "placed" (it has
// its name; the row still names the .ts) and "recorded" (the row names the .mp4; the .ts is
// still there).
using ConversionStepHook = void (*)(std::string_view step);
extern ConversionStepHook conversion_step_hook;

// The link as it may appear in a mark of the web: trimmed, an absolute http or https URL in
// normalised form without user name and password; the empty text otherwise.
std::string zone_identifier_url(std::string_view link);

// The mark's links: the record's link ("HostUrl") and the first Referer header's
// ("ReferrerUrl"), each only when it qualifies.
struct MarkOfTheWeb {
    std::string host_url;      // empty: no line
    std::string referrer_url;  // empty: no line
};
MarkOfTheWeb mark_of_the_web_for(const DownloadRecord& record,
                                 const std::vector<HttpHeader>& headers);

// What the finish found of the file a run finished.
struct FinishedLook {
    std::optional<std::uint64_t> length;
    // What later steps take as the download's file (see is_saved_file).
    std::optional<FileMark> mark;
};

// The finished file `name` as the run left it, looked at once through its folder held by the safe
// walk (a link on the way that another user could have put there leads nowhere, and a link at the
// name is not followed): its length, with `mark` (when given) written on it as coming from the
// web (extended attributes on Linux; a failure, such as a file system without them, is ignored).
// With `written`, the mark the run took from the descriptor it wrote through, only that file is
// looked at and marked: another file at the name is left untouched, with no length, and the
// download keeps the mark of what it wrote. Without it, the file at the name is taken when it is
// a regular file of this user with one link. Blocking: on the blocking pool, never under the
// state lock.
FinishedLook mark_finished_file(const base::HeldFolder& folder, const std::string& name,
                                const std::optional<MarkOfTheWeb>& mark,
                                const std::optional<core::FileMark>& written = std::nullopt);

}  // namespace quillmar::engine
