/*
 * Turns the settings record into compact JSON and back, and keeps that text in one row of the
 * settings table. Writing builds an ordered object in field order. Reading parses the text once
 * with a callback that tracks the open containers and refuses a known key given twice. It then
 * walks the parsed value with a list of (key, reader) pairs that fill a default record and fail on
 * the first value of the wrong type or range. save_settings and load_settings protect a proxy that
 * carries user information before the text is written and unprotect it after it is read;
 * load_settings also rewrites a missing, unreadable or folderless row.
 */
#include "engine/store/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace quillmar::engine {

namespace {

using Json = nlohmann::ordered_json;

// Upsert on the fixed key 'settings': saving again replaces the value of that one row instead of
// adding a second; ?1 is the JSON text.
constexpr std::string_view kSave =
    "INSERT INTO settings (key, value) VALUES ('settings', ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Reads that same row; no row means nothing was ever saved, and load_settings then writes the
// defaults.
constexpr std::string_view kRead = "SELECT value FROM settings WHERE key = 'settings'";

// Each reader takes one JSON value into a field; false when the value does not fit.
bool read_value(const Json& value, bool& into) {
    // Only a JSON true or false is taken; 0, 1 or "true" are refused rather than converted.
    if (!value.is_boolean())
        return false;
    into = value.get<bool>();
    return true;
}

bool read_value(const Json& value, std::uint32_t& into) {
    // nlohmann tags a non-negative integer as unsigned; anything above 4294967295 is refused, so
    // 4294967296 fails instead of wrapping to 0.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max())
            return false;
        into = static_cast<std::uint32_t>(number);
        return true;
    }
    if (value.is_number_integer()) {  // negative integers, and "-0"
        const auto number = value.get<std::int64_t>();
        // A negative value such as -1 is refused rather than wrapping to a large unsigned number.
        if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
            return false;
        into = static_cast<std::uint32_t>(number);
        return true;
    }
    // Floating numbers, 5.0 included, and every non-number end here and are refused.
    return false;
}

bool read_value(const Json& value, std::int64_t& into) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 9223372036854775808 and above cannot be held and fail rather than turning negative.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        into = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
        // A signed JSON integer is already kept by nlohmann as a 64-bit signed value, so it always
        // fits.
        into = value.get<std::int64_t>();
        return true;
    }
    return false;
}

bool read_value(const Json& value, std::string& into) {
    if (!value.is_string())
        return false;
    into = value.get<std::string>();
    return true;
}

bool read_value(const Json& value, PowerAction& into) {
    // Accepts the action as a plain name, "sleep", or as a one-key object whose value is null,
    // {"sleep": null}; any other shape, or an unknown name, leaves the field as it was and fails.
    std::optional<PowerAction> action;
    if (value.is_string()) {
        action = parse_power_action(value.get_ref<const std::string&>());
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        action = parse_power_action(value.begin().key());
    }
    if (!action)
        return false;
    into = *action;
    return true;
}

// Reads a record given as an object or an array. `fields` lists (key, reader) in field order.
struct Field {
    std::string_view key;
    // Writes straight into a field of a record captured by reference; the list is built and used
    // inside one call, so that record outlives it.
    std::function<bool(const Json&)> read;
};

bool read_record(const Json& value, const std::vector<Field>& fields) {
    // Array form: element i goes to field i. A shorter array leaves the later fields at their
    // defaults, and a longer one fails; e.g. ["C:/d", true] sets download_dir and sort_by_category
    // only.
    if (value.is_array()) {
        if (value.size() > fields.size())
            return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields[i].read(value[i]))
                return false;
        }
        return true;
    }
    // Any other JSON value, such as a bare number or string, is not a record.
    if (!value.is_object())
        return false;
    // Object form: missing keys keep their values and keys not in the list are ignored; a repeated
    // key has already been refused by the parse callback.
    for (const auto& field : fields) {
        const auto found = value.find(std::string(field.key));
        if (found != value.end() && !field.read(*found))
            return false;
    }
    return true;
}

bool read_schedule(const Json& value, Schedule& s) {
    // The entries must stay in kScheduleKeys order, since the array form and the parse callback
    // both name fields by position.
    return read_record(value, {
                                  {"enabled",
                                   [&](const Json& v) {
                                       return read_value(v, s.enabled);
                                   }},
                                  {"start_minute",
                                   [&](const Json& v) {
                                       return read_value(v, s.start_minute);
                                   }},
                                  {"days",
                                   [&](const Json& v) {
                                       return read_value(v, s.days);
                                   }},
                                  {"stop_enabled",
                                   [&](const Json& v) {
                                       return read_value(v, s.stop_enabled);
                                   }},
                                  {"stop_minute",
                                   [&](const Json& v) {
                                       return read_value(v, s.stop_minute);
                                   }},
                                  {"when_done",
                                   [&](const Json& v) {
                                       return read_value(v, s.when_done);
                                   }},
                              });
}

// Keys of the record and of its schedule in field order; array elements take them by position.
constexpr std::array<std::string_view, 16> kSettingsKeys = {
    "download_dir",   "sort_by_category",   "max_connections",   "max_parallel",
    "close_to_tray",  "notify_on_complete", "monitor_clipboard", "limit_speed",
    "speed_limit",    "schedule",           "auto_retry",        "proxy",
    "run_at_startup", "convert_ts_to_mp4",  "ffmpeg_path",       "check_updates"};
// Must match read_schedule's list entry for entry; kind_of_child finds "when_done" here by array
// position.
constexpr std::array<std::string_view, 6> kScheduleKeys = {
    "enabled", "start_minute", "days", "stop_enabled", "stop_minute", "when_done"};

// A container open while the text is parsed, and what it stands for in the record.
struct OpenValue {
    // settings is the top-level value, schedule the value under its schedule field and when_done
    // the value under that field's when_done; everything else is other and gets no key check.
    enum class Kind { settings, schedule, when_done, other };
    Kind kind = Kind::other;
    bool array = false;
    std::size_t index = 0;  // elements of an array seen so far
    std::string key;        // the key whose value comes next, in an object
    // Known keys already met in this object; a second insert of the same key marks the text as a
    // duplicate.
    std::set<std::string, std::less<>> known_seen;
};

// The name of the field whose value comes next in `parent`: its key, or in an array form the
// key at that position.
template <std::size_t N>
std::string_view next_field(const OpenValue& parent, const std::array<std::string_view, N>& keys) {
    if (!parent.array) {
        return parent.key;
    }
    // Past the listed positions, e.g. element 16 of a top-level array, no field applies, and the
    // empty name matches nothing.
    return parent.index < keys.size() ? keys[parent.index] : std::string_view();
}

OpenValue::Kind kind_of_child(const std::vector<OpenValue>& open) {
    using Kind = OpenValue::Kind;
    // No container is open yet, so the one being opened is the top-level value.
    if (open.empty()) {
        return Kind::settings;
    }
    const OpenValue& parent = open.back();
    // Example: in ["d",true,8,3,true,true,false,false,0,{…}] the object opens when the parent's
    // index is 9, which names "schedule".
    if (parent.kind == Kind::settings && next_field(parent, kSettingsKeys) == "schedule") {
        return Kind::schedule;
    }
    if (parent.kind == Kind::schedule && next_field(parent, kScheduleKeys) == "when_done") {
        return Kind::when_done;
    }
    // A container under any other field, or inside an other container, is never checked for
    // duplicates.
    return Kind::other;
}

bool is_known(OpenValue::Kind kind, std::string_view key) {
    const auto listed = [&](const auto& keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // Only settings and schedule objects have a fixed key list; keys of other containers never
    // count as known, so they may repeat.
    switch (kind) {
        case OpenValue::Kind::settings:
            return listed(kSettingsKeys);
        case OpenValue::Kind::schedule:
            return listed(kScheduleKeys);
        case OpenValue::Kind::when_done:
            return true;  // its one key is the action
        case OpenValue::Kind::other:
            break;
    }
    return false;
}

// nlohmann keeps the last of two equal keys, so repeats are caught while parsing. A known key
// given twice makes the text unreadable; an unknown key is skipped with its value, however
// often it comes and whatever it holds.
Json::parser_callback_t watch_known_keys(bool& duplicate) {
    // The stack of open containers is shared between the callback and element_done, so both see
    // one state across events; it lives as long as the callback the parser holds.
    auto open = std::make_shared<std::vector<OpenValue>>();
    // Counts one finished element of the enclosing array; an enclosing object needs no count,
    // since its next key names the next field.
    const auto element_done = [open] {
        if (!open->empty() && open->back().array) {
            ++open->back().index;
        }
    };
    // duplicate is captured by reference, so the flag must outlive the parse, and
    // settings_from_json reads it right after; the depth argument is unused because the stack
    // gives the nesting.
    return [open, element_done, &duplicate](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                OpenValue value;
                // The kind is chosen from the parent before the new container goes on the stack.
                value.kind = kind_of_child(*open);
                value.array = event == Json::parse_event_t::array_start;
                open->push_back(std::move(value));
                break;
            }
            case Json::parse_event_t::key: {
                auto& object = open->back();
                // Stored even for an unknown key, because a child container opened under it asks
                // for this name through next_field.
                object.key = parsed.get<std::string>();
                // Example: {"proxy":"a","proxy":"b"} inserts "proxy" once, then fails the second
                // insert and sets duplicate; an unknown key such as "x" is never inserted, so it
                // may repeat.
                if (is_known(object.kind, object.key) &&
                    !object.known_seen.insert(object.key).second) {
                    duplicate = true;
                }
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                // Pop first, so element_done counts the finished container as one element of its
                // parent.
                open->pop_back();
                element_done();
                break;
            case Json::parse_event_t::value:
                // A scalar inside an array advances the parent's position; inside an object
                // nothing changes.
                element_done();
                break;
        }
        // Returning true keeps every value, so the parsed tree is complete even after a duplicate
        // was seen.
        return true;
    };
}

}  // namespace

Settings default_settings(std::string download_dir) {
    Settings settings;
    settings.download_dir = std::move(download_dir);
    return settings;
}

std::string settings_to_json(const Settings& s) {
    // ordered_json keeps insertion order, so the text lists keys in field order, the same order
    // kSettingsKeys gives the array form.
    Json schedule = Json::object();
    schedule["enabled"] = s.schedule.enabled;
    schedule["start_minute"] = s.schedule.start_minute;
    schedule["days"] = s.schedule.days;
    schedule["stop_enabled"] = s.schedule.stop_enabled;
    schedule["stop_minute"] = s.schedule.stop_minute;
    // The action is written as its plain name, the string form that read_value accepts.
    schedule["when_done"] = power_action_text(s.schedule.when_done);

    Json json = Json::object();
    json["download_dir"] = s.download_dir;
    json["sort_by_category"] = s.sort_by_category;
    json["max_connections"] = s.max_connections;
    json["max_parallel"] = s.max_parallel;
    json["close_to_tray"] = s.close_to_tray;
    json["notify_on_complete"] = s.notify_on_complete;
    json["monitor_clipboard"] = s.monitor_clipboard;
    json["limit_speed"] = s.limit_speed;
    json["speed_limit"] = s.speed_limit;
    json["schedule"] = std::move(schedule);
    json["auto_retry"] = s.auto_retry;
    json["proxy"] = s.proxy;
    json["run_at_startup"] = s.run_at_startup;
    json["convert_ts_to_mp4"] = s.convert_ts_to_mp4;
    json["ffmpeg_path"] = s.ffmpeg_path;
    json["check_updates"] = s.check_updates;
    // Texts arrive as UTF-8; a stray invalid byte is written as U+FFFD rather than failing.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Settings> settings_from_json(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input; no JSON text holds one.
    if (text.find('\0') != text.npos) {
        return std::nullopt;
    }
    bool duplicate = false;
    // With allow_exceptions false, any syntax error yields a discarded value instead of a throw.
    const Json json = Json::parse(text, watch_known_keys(duplicate), /*allow_exceptions=*/false);
    // A known key given twice makes the whole text unreadable, even though the parse itself
    // succeeded.
    if (json.is_discarded() || duplicate) {
        return std::nullopt;
    }

    // Starting from the defaults with an empty folder is what lets missing keys, download_dir
    // included, read as defaults.
    Settings s = default_settings("");
    // The list must stay in kSettingsKeys order for the array form; one failing reader fails the
    // whole read, and fields already filled are dropped along with s.
    const bool ok = read_record(json, {
                                          {"download_dir",
                                           [&](const Json& v) {
                                               return read_value(v, s.download_dir);
                                           }},
                                          {"sort_by_category",
                                           [&](const Json& v) {
                                               return read_value(v, s.sort_by_category);
                                           }},
                                          {"max_connections",
                                           [&](const Json& v) {
                                               return read_value(v, s.max_connections);
                                           }},
                                          {"max_parallel",
                                           [&](const Json& v) {
                                               return read_value(v, s.max_parallel);
                                           }},
                                          {"close_to_tray",
                                           [&](const Json& v) {
                                               return read_value(v, s.close_to_tray);
                                           }},
                                          {"notify_on_complete",
                                           [&](const Json& v) {
                                               return read_value(v, s.notify_on_complete);
                                           }},
                                          {"monitor_clipboard",
                                           [&](const Json& v) {
                                               return read_value(v, s.monitor_clipboard);
                                           }},
                                          {"limit_speed",
                                           [&](const Json& v) {
                                               return read_value(v, s.limit_speed);
                                           }},
                                          {"speed_limit",
                                           [&](const Json& v) {
                                               return read_value(v, s.speed_limit);
                                           }},
                                          {"schedule",
                                           [&](const Json& v) {
                                               return read_schedule(v, s.schedule);
                                           }},
                                          {"auto_retry",
                                           [&](const Json& v) {
                                               return read_value(v, s.auto_retry);
                                           }},
                                          {"proxy",
                                           [&](const Json& v) {
                                               return read_value(v, s.proxy);
                                           }},
                                          {"run_at_startup",
                                           [&](const Json& v) {
                                               return read_value(v, s.run_at_startup);
                                           }},
                                          {"convert_ts_to_mp4",
                                           [&](const Json& v) {
                                               return read_value(v, s.convert_ts_to_mp4);
                                           }},
                                          {"ffmpeg_path",
                                           [&](const Json& v) {
                                               return read_value(v, s.ffmpeg_path);
                                           }},
                                          {"check_updates",
                                           [&](const Json& v) {
                                               return read_value(v, s.check_updates);
                                           }},
                                      });
    if (!ok) {
        return std::nullopt;
    }
    return s;
}

namespace {

// The proxy text as the row keeps it: protected when it carries user information.
std::optional<std::string> stored_proxy(std::string_view proxy,
                                        const HeaderProtection& protection) {
    // Without '@' the text carries no user information and is kept as it is.
    if (proxy.find('@') == std::string_view::npos) {
        return std::string(proxy);
    }
    // Returns none when protection fails; each caller decides whether that stops the write.
    return protect_text(proxy, protection);
}

// A plain text (as older versions stored every proxy) is read as it is.
std::string proxy_from_stored(std::string_view stored, const HeaderProtection& protection) {
    // Only a text with the protected prefix is unprotected.
    if (!stored.starts_with(protected_prefix)) {
        return std::string(stored);
    }
    // A text that cannot be unprotected reads as the empty proxy rather than as an error.
    return unprotect_text(stored, protection).value_or(std::string());
}

// Both save_settings and load_settings write through here, so the row holds settings_to_json
// output.
std::expected<void, Error> write_settings_text(sqlite::Connection& db, const std::string& json) {
    auto statement = db.prepare(kSave);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // bind copies the text, so json only needs to live for this call.
    if (auto bound = statement->bind(1, std::string_view(json)); !bound) {
        return bound;
    }
    return statement->run();
}

// The record with its proxy as the row keeps it.
Settings with_proxy_text(Settings settings, std::string proxy_text) {
    settings.proxy = std::move(proxy_text);
    return settings;
}

}  // namespace

std::expected<void, Error> save_settings(sqlite::Connection& db, const Settings& settings,
                                         const HeaderProtection& protection) {
    // Protection runs before any write, so when it fails the row keeps its earlier value.
    auto proxy = stored_proxy(settings.proxy, protection);
    if (!proxy) {
        // The password never reaches the disk in the clear.
        return std::unexpected(
            Error("the proxy's user name and password could not be stored protected"));
    }
    // Only the written copy carries the protected proxy; the caller's record keeps the clear text.
    return write_settings_text(db, settings_to_json(with_proxy_text(settings, std::move(*proxy))));
}

std::expected<Settings, Error> load_settings(sqlite::Connection& db, std::string_view downloads_dir,
                                             const HeaderProtection& protection) {
    std::optional<std::string> stored;
    {
        // The query lives in its own block, so its Statement is reset when the block ends, before
        // write_settings_text writes the same table.
        auto query = db.prepare(kRead);
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        auto row = query->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        // No row: stored stays empty and the defaults are written below.
        if (*row) {
            auto text = query->column_text(0);
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            stored = std::move(*text);
        }
    }

    std::optional<Settings> settings;
    // Starts true, so a missing row or an unreadable text, both of which leave settings empty, is
    // rewritten.
    bool write = true;
    if (stored) {
        settings = settings_from_json(*stored);
        if (settings) {
            // A folder an earlier version kept as a relative path would make every add
            // without a folder fail: it counts as none.
            write = settings->download_dir.empty() ||
                    !std::filesystem::path(settings->download_dir).is_absolute();
            if (write) {
                settings->download_dir = std::string(downloads_dir);
            }
        }
    }
    if (!settings) {
        settings = default_settings(std::string(downloads_dir));
    }
    // The row keeps the proxy as it found it (a protected one, which has no '@', included),
    // except that a password an older version stored in the clear is protected now.
    const std::string proxy_text =
        stored_proxy(settings->proxy, protection).value_or(settings->proxy);
    const bool upgrade = proxy_text != settings->proxy;
    if (write || upgrade) {
        auto saved =
            write_settings_text(db, settings_to_json(with_proxy_text(*settings, proxy_text)));
        // Only the cases above end the start-up on a failed write; an upgrade that fails leaves
        // the row readable as it was.
        if (!saved && write) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    // Decoding comes last, so the row may hold the protected text while the returned record holds
    // the clear one; a clear proxy read from the row passes through unchanged.
    settings->proxy = proxy_from_stored(settings->proxy, protection);
    return std::move(*settings);
}

}  // namespace quillmar::engine
