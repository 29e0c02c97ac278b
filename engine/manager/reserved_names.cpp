/*
 * Tracks reserved name keys with a list of keys per id and a count per key, so a key that several
 * ids reserve stays reserved until every one of them is released.
 */
#include "engine/manager/reserved_names.hpp"

#include "engine/files/path_rules.hpp"

namespace quillmar::engine {

void ReservedNames::reserve(std::int64_t id, std::string_view folder, std::string_view name) {
    std::string key = name_key(normalize_path_separators(folder), name);
    ++counts_[key];
    by_id_.emplace(id, std::move(key));
}

void ReservedNames::release(std::int64_t id) {
    const auto [first, last] = by_id_.equal_range(id);
    for (auto at = first; at != last; ++at) {
        // Erasing a key whose count reaches zero keeps reserved() a plain contains check.
        if (const auto count = counts_.find(at->second);
            count != counts_.end() && --count->second == 0) {
            counts_.erase(count);
        }
    }
    by_id_.erase(first, last);
}

bool ReservedNames::reserved(std::string_view folder, std::string_view name) const {
    return !counts_.empty() && counts_.contains(name_key(normalize_path_separators(folder), name));
}

}  // namespace quillmar::engine
