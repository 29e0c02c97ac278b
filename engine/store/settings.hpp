#pragma once
// The user's settings record with its weekly schedule, its JSON text and the settings row of
// quillmar.db.
//
// Plain values; the row functions take the connection under the manager's `db` mutex.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime_api/error.hpp"
#include "engine/store/header_protection.hpp"
#include "engine/store/records.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

using api::Schedule;
using api::Settings;

// The default record with `download_dir` set.
Settings default_settings(std::string download_dir);

// Compact JSON, the sixteen keys in field order, `schedule` nested.
std::string settings_to_json(const Settings& settings);
// Strict reading: object (keys in any order, unknown keys skipped however often they come,
// missing keys defaulted, a known key given twice refused) or array form; exact types and ranges;
// nothing after the value. A missing `download_dir` reads as the empty text. None when the text is
// unreadable.
std::optional<Settings> settings_from_json(std::string_view text);

// Upsert of the single row ('settings', JSON). A proxy text with user information (anything
// with an '@') is stored protected like request headers, "dpapi:" + hex; when the protection
// fails nothing is written and the call fails.
std::expected<void, Error> save_settings(sqlite::Connection& db, const Settings& settings,
                                         const HeaderProtection& protection);
// Start-up reading: a missing or unreadable row becomes the defaults with `downloads_dir`, an
// empty or relative `download_dir` becomes `downloads_dir`; in those cases the row is written. A
// proxy with user information stored in the clear is rewritten protected (when that fails, the row
// stays as it was). A protected proxy is read back; one that cannot be read back (the key is
// gone) reads as no proxy.
std::expected<Settings, Error> load_settings(sqlite::Connection& db, std::string_view downloads_dir,
                                             const HeaderProtection& protection);

}  // namespace quillmar::engine
