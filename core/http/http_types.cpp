/*
 * Keeps request headers as an ordered list of name and value pairs in which a name may repeat; set
 * drops every entry of that name and appends its one value at the end.
 */
#include "core/http/http_types.hpp"

#include <algorithm>

namespace quillmar::core {

void HeaderMap::append(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
    remove(name);
    entries_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
    // Names are compared exactly, so a name in another case is neither removed nor found by get.
    std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : entries_) {
        if (n == name) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::core
