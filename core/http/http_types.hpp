#pragma once
// Request headers as the engine keeps them, and the validated header map sent with requests.
// Values: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::core {

// One request header as stored with a download (e.g. handed over by a browser).
struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Request headers ready to send: names in lower case, values of tab and visible ASCII only
// (so nothing can break the request's framing); a name may occur several times, in order.
class HeaderMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    // Appends without checking: callers pass names and values that are already valid
    // (build_request_headers checks outside input).
    void append(std::string name, std::string value);
    // Replaces every value of `name` (lower case) with one.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // The first value of `name` (lower case).
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

}  // namespace quillmar::core
