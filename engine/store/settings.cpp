#include "engine/store/settings.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace quillmar::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSave =
    "INSERT INTO settings (key, value) VALUES ('settings', ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kRead = "SELECT value FROM settings WHERE key = 'settings'";

// Each reader takes one JSON value into a field; false when the value does not fit.
bool read_value(const Json& value, bool& into) {
    if (!value.is_boolean())
        return false;
    into = value.get<bool>();
    return true;
}

bool read_value(const Json& value, std::uint32_t& into) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max())
            return false;
        into = static_cast<std::uint32_t>(number);
        return true;
    }
    if (value.is_number_integer()) {  // negative integers, and "-0"
        const auto number = value.get<std::int64_t>();
        if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
            return false;
        into = static_cast<std::uint32_t>(number);
        return true;
    }
    return false;
}

bool read_value(const Json& value, std::int64_t& into) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        into = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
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
    std::function<bool(const Json&)> read;
};

bool read_record(const Json& value, const std::vector<Field>& fields) {
    if (value.is_array()) {
        if (value.size() > fields.size())
            return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields[i].read(value[i]))
                return false;
        }
        return true;
    }
    if (!value.is_object())
        return false;
    for (const auto& field : fields) {
        const auto found = value.find(std::string(field.key));
        if (found != value.end() && !field.read(*found))
            return false;
    }
    return true;
}

bool read_schedule(const Json& value, Schedule& s) {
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

}  // namespace

Settings default_settings(std::string download_dir) {
    Settings settings;
    settings.download_dir = std::move(download_dir);
    return settings;
}

std::string settings_to_json(const Settings& s) {
    Json schedule = Json::object();
    schedule["enabled"] = s.schedule.enabled;
    schedule["start_minute"] = s.schedule.start_minute;
    schedule["days"] = s.schedule.days;
    schedule["stop_enabled"] = s.schedule.stop_enabled;
    schedule["stop_minute"] = s.schedule.stop_minute;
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
    // nlohmann keeps the last of two equal keys; a repeated key makes the text unreadable.
    bool duplicate = false;
    std::vector<std::set<std::string>> open_objects;
    const Json::parser_callback_t watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    const Json json = Json::parse(text, watch_keys, /*allow_exceptions=*/false);
    if (json.is_discarded() || duplicate) {
        return std::nullopt;
    }

    Settings s = default_settings("");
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

std::expected<void, Error> save_settings(sqlite::Connection& db, const Settings& settings) {
    auto statement = db.prepare(kSave);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind(1, std::string_view(settings_to_json(settings))); !bound) {
        return bound;
    }
    return statement->run();
}

std::expected<Settings, Error> load_settings(sqlite::Connection& db,
                                             std::string_view downloads_dir) {
    std::optional<std::string> stored;
    {
        auto query = db.prepare(kRead);
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        auto row = query->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (*row) {
            auto text = query->column_text(0);
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            stored = std::move(*text);
        }
    }

    std::optional<Settings> settings;
    bool write = true;
    if (stored) {
        settings = settings_from_json(*stored);
        if (settings) {
            write = settings->download_dir.empty();
            if (write) {
                settings->download_dir = std::string(downloads_dir);
            }
        }
    }
    if (!settings) {
        settings = default_settings(std::string(downloads_dir));
    }
    if (write) {
        if (auto saved = save_settings(db, *settings); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    return std::move(*settings);
}

}  // namespace quillmar::engine
