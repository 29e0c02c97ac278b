/*
 * Converts the download enums to and from the texts stored in the database, and a DownloadRecord
 * to and from its stored row form. Each text array is indexed by the enum's numeric value, so its
 * order must follow the enum's declaration order; reordering it changes what stored texts mean.
 */
#include "engine/store/records.hpp"

#include <array>

namespace quillmar::engine {

namespace {

constexpr std::array<std::string_view, 6> kCategoryTexts = {"Video",      "Music",    "Documents",
                                                            "Compressed", "Programs", "Other"};
constexpr std::array<std::string_view, 6> kStatusTexts = {"queued",    "downloading", "paused",
                                                          "scheduled", "completed",   "failed"};
constexpr std::array<std::string_view, 3> kKindTexts = {"file", "hls", "ytdlp"};
constexpr std::array<std::string_view, 4> kPowerActionTexts = {"nothing", "exit_app", "sleep",
                                                               "shut_down"};

// Linear, exact, case-sensitive search; the index of the first match becomes the enum value.
// Example: "hls" is at index 1 and gives the kind with value 1, while "HLS" matches nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view category_text(Category category) {
    // at throws std::out_of_range for a value past the array's end instead of reading beyond it.
    return kCategoryTexts.at(static_cast<std::size_t>(category));
}

std::string_view download_status_text(DownloadStatus status) {
    return kStatusTexts.at(static_cast<std::size_t>(status));
}

std::string_view download_kind_text(DownloadKind kind) {
    return kKindTexts.at(static_cast<std::size_t>(kind));
}

std::string_view power_action_text(PowerAction action) {
    return kPowerActionTexts.at(static_cast<std::size_t>(action));
}

Category parse_category(std::string_view text) {
    // Unreadable texts fall back to a default rather than failing: category other, status paused,
    // kind file. Only a power action returns none, so its caller chooses.
    return find_text<Category>(kCategoryTexts, text).value_or(Category::other);
}

DownloadStatus parse_download_status(std::string_view text) {
    return find_text<DownloadStatus>(kStatusTexts, text).value_or(DownloadStatus::paused);
}

DownloadKind parse_download_kind(std::string_view text) {
    return find_text<DownloadKind>(kKindTexts, text).value_or(DownloadKind::file);
}

std::optional<PowerAction> parse_power_action(std::string_view text) {
    return find_text<PowerAction>(kPowerActionTexts, text);
}

StoredDownload stored_download(const DownloadRecord& record) {
    // Enums become their texts; every other field is copied as it is.
    return {.id = record.id,
            .url = record.url,
            .file_name = record.file_name,
            .save_dir = record.save_dir,
            .category = std::string(category_text(record.category)),
            .status = std::string(download_status_text(record.status)),
            .downloaded = record.downloaded,
            .total = record.total,
            .resumable = record.resumable,
            .error = record.error,
            .added_at = record.added_at,
            .completed_at = record.completed_at,
            .speed_limit = record.speed_limit,
            .kind = std::string(download_kind_text(record.kind))};
}

// Takes the row by value so its strings can be moved out instead of copied.
DownloadRecord download_record(StoredDownload row) {
    DownloadRecord record;
    record.id = row.id;
    record.url = std::move(row.url);
    record.file_name = std::move(row.file_name);
    record.save_dir = std::move(row.save_dir);
    record.category = parse_category(row.category);
    record.kind = parse_download_kind(row.kind);
    record.status = parse_download_status(row.status);
    record.downloaded = row.downloaded;
    record.total = row.total;
    record.resumable = row.resumable;
    record.error = std::move(row.error);
    record.speed_limit = row.speed_limit;
    record.added_at = row.added_at;
    record.completed_at = row.completed_at;
    return record;
}

}  // namespace quillmar::engine
