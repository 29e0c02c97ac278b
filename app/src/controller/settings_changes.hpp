#pragma once
// Field-wise work on settings changes: which fields two records differ in, the values a record
// holds for the fields of a change, and one change laid over another. The controller sends only
// what a person changed, onto the settings the engine holds at that moment, so that two changes
// made close together both stay. Plain functions over values; any thread.

#include <bitset>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"

namespace quillmar::ui {

// One bit per settings field, in the record's order.
inline constexpr std::size_t settingsFieldCount = 16;
using SettingsFields = std::bitset<settingsFieldCount>;

// The fields a change sets.
SettingsFields fieldsOf(const SettingsChanges& changes);
// The fields of `to` that differ from `from`, with the values of `to`.
SettingsChanges changesBetween(const Settings& from, const Settings& to);
// For each of `fields`, the value `settings` holds.
SettingsChanges valuesOf(const Settings& settings, SettingsFields fields);
// `under` with every field that `over` sets replaced by that value.
SettingsChanges laidOver(const SettingsChanges& under, const SettingsChanges& over);
// `changes` without the given fields.
SettingsChanges without(const SettingsChanges& changes, SettingsFields fields);
// The fields of `changes` whose value `settings` does not hold.
SettingsChanges notHeldBy(const SettingsChanges& changes, const Settings& settings);

}  // namespace quillmar::ui
