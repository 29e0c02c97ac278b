/*
 * Matches each optional field of a change with its member in the full settings record, through a
 * tuple of member-pointer pairs, and builds the change operations on that match. forEachField
 * walks the pairs in the record's order and hands each one its position, and SettingsFields is
 * indexed by that same position. Every function below uses that walk, so adding a field only means
 * adding its pair.
 */
#include "app/src/controller/settings_changes.hpp"

#include <cstddef>
#include <tuple>

namespace quillmar::ui {

namespace {

// Each field as the pair (member of the change, member of the record), in the record's order.
constexpr auto fields =
    std::make_tuple(std::pair{&SettingsChanges::downloadDir, &Settings::download_dir},
                    std::pair{&SettingsChanges::sortByCategory, &Settings::sort_by_category},
                    std::pair{&SettingsChanges::maxConnections, &Settings::max_connections},
                    std::pair{&SettingsChanges::maxParallel, &Settings::max_parallel},
                    std::pair{&SettingsChanges::closeToTray, &Settings::close_to_tray},
                    std::pair{&SettingsChanges::notifyOnComplete, &Settings::notify_on_complete},
                    std::pair{&SettingsChanges::monitorClipboard, &Settings::monitor_clipboard},
                    std::pair{&SettingsChanges::limitSpeed, &Settings::limit_speed},
                    std::pair{&SettingsChanges::speedLimit, &Settings::speed_limit},
                    std::pair{&SettingsChanges::schedule, &Settings::schedule},
                    std::pair{&SettingsChanges::autoRetry, &Settings::auto_retry},
                    std::pair{&SettingsChanges::proxy, &Settings::proxy},
                    std::pair{&SettingsChanges::runAtStartup, &Settings::run_at_startup},
                    std::pair{&SettingsChanges::convertTsToMp4, &Settings::convert_ts_to_mp4},
                    std::pair{&SettingsChanges::ffmpegPath, &Settings::ffmpeg_path},
                    std::pair{&SettingsChanges::checkUpdates, &Settings::check_updates});
// A pair added or removed without changing settingsFieldCount stops the build, which keeps every
// position in range for SettingsFields.
static_assert(std::tuple_size_v<decltype(fields)> == settingsFieldCount);

// Calls visit(index, change member, record member) for every field.
template <class Visit>
void forEachField(Visit&& visit) {
    std::apply(
        [&](const auto&... field) {
            // A comma fold runs left to right, so index equals the pair's place in the tuple:
            // downloadDir gets 0 and checkUpdates gets 15.
            std::size_t index = 0;
            (visit(index++, field.first, field.second), ...);
        },
        fields);
}

}  // namespace

// A field is marked exactly when the change holds a value for it, so an empty change marks none.
SettingsFields fieldsOf(const SettingsChanges& changes) {
    SettingsFields set;
    forEachField(
        [&](std::size_t index, auto change, auto) { set[index] = (changes.*change).has_value(); });
    return set;
}

// Only fields whose values differ are kept, carrying the value of `to`; two equal records give an
// empty change.
SettingsChanges changesBetween(const Settings& from, const Settings& to) {
    SettingsChanges out;
    forEachField([&](std::size_t, auto change, auto field) {
        if (!(from.*field == to.*field)) {
            out.*change = to.*field;
        }
    });
    return out;
}

// Copies the record's values only for the marked fields, even when they equal some other record's.
SettingsChanges valuesOf(const Settings& settings, SettingsFields which) {
    SettingsChanges out;
    forEachField([&](std::size_t index, auto change, auto field) {
        if (which[index]) {
            out.*change = settings.*field;
        }
    });
    return out;
}

// `over` wins wherever it holds a value; elsewhere `under` stays, set or not.
SettingsChanges laidOver(const SettingsChanges& under, const SettingsChanges& over) {
    SettingsChanges out = under;
    forEachField([&](std::size_t, auto change, auto) {
        if (over.*change) {
            out.*change = over.*change;
        }
    });
    return out;
}

// Clears the marked fields and keeps the others as they are.
SettingsChanges without(const SettingsChanges& changes, SettingsFields which) {
    SettingsChanges out = changes;
    forEachField([&](std::size_t index, auto change, auto) {
        if (which[index]) {
            (out.*change).reset();
        }
    });
    return out;
}

SettingsChanges notHeldBy(const SettingsChanges& changes, const Settings& settings) {
    SettingsChanges out;
    forEachField([&](std::size_t, auto change, auto field) {
        // Drops values the record already holds: a change setting maxParallel to 4 against a
        // record at 4 loses that field.
        if (changes.*change && !(*(changes.*change) == settings.*field)) {
            out.*change = changes.*change;
        }
    });
    return out;
}

}  // namespace quillmar::ui
