#include "engine/manager/reserved_names.hpp"

#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {

namespace {

std::string name_key(std::string_view folder, std::string_view name) {
    std::string key = normalize_path_separators(folder);
    key += '\0';
    key += unicode_lower(name);
    return key;
}

}  // namespace

void ReservedNames::reserve(std::int64_t id, std::string_view folder, std::string_view name) {
    release(id);
    std::string key = name_key(folder, name);
    ++counts_[key];
    by_id_.emplace(id, std::move(key));
}

void ReservedNames::release(std::int64_t id) {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) {
        return;
    }
    if (const auto count = counts_.find(found->second);
        count != counts_.end() && --count->second == 0) {
        counts_.erase(count);
    }
    by_id_.erase(found);
}

bool ReservedNames::reserved(std::string_view folder, std::string_view name) const {
    return !counts_.empty() && counts_.contains(name_key(folder, name));
}

}  // namespace quillmar::engine
