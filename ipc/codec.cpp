/*
 * Turns pipe records into compact JSON text and back. Writing appends members in a fixed order to
 * one string. Reading a request takes two stages over a json::Reader: read_tagged collects the tag
 * and every other member or element as a generic Value, since the tag may come after them, and
 * to_request then converts those Values into a Request. A reply is read straight into a Response,
 * field by field. Each read then calls reader.end(), so only white space may follow the value, and
 * each refusal becomes a ReadError through refusal.
 */
#include "ipc/codec.hpp"

#include "base/json_quote.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/json_reader.hpp"

namespace quillmar::ipc {

namespace {

using json::Error;
using json::Reader;
using json::Result;
using json::Value;

// ---- writing ----

void append_member(std::string& out, std::string_view key,
                   const std::optional<std::string>& value) {
    // The leading comma means another member must already have been written. The key goes out
    // without escaping, so each call here passes a fixed name.
    out += ",\"";
    out += key;
    out += "\":";
    if (value) {
        base::append_json_quoted(out, *value);
    } else {
        out += "null";
    }
}

// ---- reading a request ----

// What the reader holds once the object or array has been read: the tag, and every other
// member (or element) kept whole until the tag says what they are.
struct TaggedContent {
    // Holds the tag once seen. The default only stands until read_tagged_object or
    // read_tagged_array sets it, and both refuse input that has no tag.
    RequestType tag = RequestType::ping;
    // Chooses where the rest was kept: to_request reads download fields by name from members, or
    // by position from items.
    bool from_array = false;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Value> items;
};

// The index of each name is the RequestType value it stands for. read_variant casts the index to
// RequestType and request_type_name indexes by the value, so this order must follow the
// enumeration.
constexpr std::array<const char*, 3> variant_names = {"ping", "show", "download"};

Result<RequestType> read_variant(Reader& reader) {
    auto c = reader.parse_whitespace();
    if (!c) {
        return std::unexpected(reader.peek_error("EOF while parsing a value", true));
    }
    // A tag that is not a string is refused as an invalid type, naming what was found in its
    // place.
    if (*c != '"') {
        return std::unexpected(reader.peek_invalid_type("variant identifier"));
    }
    reader.eat_char();
    auto name = reader.parse_str();
    if (!name) {
        return std::unexpected(name.error());
    }
    for (std::size_t i = 0; i < variant_names.size(); ++i) {
        if (*name == variant_names[i]) {
            return static_cast<RequestType>(i);
        }
    }
    // fix_position places the refusal at the reader's current place, just past the closing quote
    // of the unknown name.
    return std::unexpected(reader.fix_position(Error{
        fmt::format("unknown variant `{}`, expected one of `ping`, `show`, `download`", *name)}));
}

Result<TaggedContent> read_tagged_object(Reader& reader) {
    TaggedContent content;
    bool have_tag = false;
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) {
            return std::unexpected(key.error());
        }
        if (!*key) {
            break;
        }
        // A second "type" is refused before its colon is read; this Error has no position, so the
        // message carries none.
        if (**key == "type" && have_tag) {
            return std::unexpected(Error{"duplicate field `type`"});
        }
        if (auto colon = reader.parse_object_colon(); !colon) {
            return std::unexpected(colon.error());
        }
        // The tag is read as a bare name. Every other member is parsed whole because its meaning
        // depends on a tag that may come later, as in {"url":"u","type":"download"}.
        if (**key == "type") {
            auto tag = read_variant(reader);
            if (!tag) {
                return std::unexpected(tag.error());
            }
            content.tag = *tag;
            have_tag = true;
            continue;
        }
        auto value = reader.parse_any();
        if (!value) {
            return std::unexpected(value.error());
        }
        // Members are kept in input order, repeats included; to_request refuses repeated download
        // fields and ignores the rest.
        content.members.emplace_back(std::move(**key), std::move(*value));
    }
    if (!have_tag) {
        return std::unexpected(Error{"missing field `type`"});
    }
    return content;
}

Result<TaggedContent> read_tagged_array(Reader& reader) {
    TaggedContent content;
    content.from_array = true;
    bool first = true;
    auto more = reader.next_element(first);
    if (!more) {
        return std::unexpected(more.error());
    }
    // An empty array, [], has no tag.
    if (!*more) {
        return std::unexpected(Error{"missing field `type`"});
    }
    // In the array form the first element is the tag; the elements after it are the fields, by
    // position.
    auto tag = read_variant(reader);
    if (!tag) {
        return std::unexpected(tag.error());
    }
    content.tag = *tag;
    for (;;) {
        more = reader.next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            return content;
        }
        auto value = reader.parse_any();
        if (!value) {
            return std::unexpected(value.error());
        }
        content.items.push_back(std::move(*value));
    }
}

Result<TaggedContent> read_tagged(Reader& reader) {
    auto c = reader.parse_whitespace();
    if (!c) {
        return std::unexpected(reader.peek_error("EOF while parsing a value", true));
    }
    if (*c == '{') {
        // The second argument is true for an object and false for an array, as at each read_nested
        // call in this file.
        return json::read_nested<TaggedContent>(reader, true,
                                                [&] { return read_tagged_object(reader); });
    }
    if (*c == '[') {
        return json::read_nested<TaggedContent>(reader, false,
                                                [&] { return read_tagged_array(reader); });
    }
    // Any other value is read whole so that the refusal can name it: 5 gives an invalid type
    // naming an integer and expecting the internally tagged enum, placed just past the 5.
    auto value = reader.parse_any();
    if (!value) {
        return std::unexpected(value.error());
    }
    return std::unexpected(reader.fix_position(
        json::invalid_type(json::describe(*value), "internally tagged enum Request")));
}

// The members of a download are checked after the whole value has been read; their refusals
// name no position.
Result<std::string> to_string(const Value& value) {
    if (value.kind != Value::Kind::string) {
        return std::unexpected(json::invalid_type(json::describe(value), "a string"));
    }
    return value.string;
}

Result<std::optional<std::string>> to_optional_string(const Value& value) {
    if (value.kind == Value::Kind::null) {
        return std::nullopt;
    }
    return to_string(value);
}

Result<std::optional<std::uint64_t>> to_optional_u64(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null:
            return std::nullopt;
        case Value::Kind::unsigned_integer:
            return value.unsigned_integer;
        // A negative integer is refused by its value, so -3 gives "invalid value: integer `-3`,
        // expected u64". Floats such as 5.0, strings and all other kinds get an invalid type
        // instead.
        case Value::Kind::signed_integer:
            return std::unexpected(Error{
                fmt::format("invalid value: integer `{}`, expected u64", value.signed_integer)});
        default:
            return std::unexpected(json::invalid_type(json::describe(value), "u64"));
    }
}

// This order is the element order of the array form and the case numbers of set_download_field,
// and write_request writes the members in the same order.
constexpr std::array<const char*, 8> download_fields = {
    "url", "file_name", "referrer", "cookies", "user_agent", "size", "mime", "source"};

// Stores one converted value in field number `field`. url alone refuses null; the other fields
// turn null into an empty optional. Any index past 6 sets source.
Result<void> set_download_field(DownloadRequest& request, std::size_t field, const Value& value) {
    auto assign = [](auto& target, auto converted) -> Result<void> {
        if (!converted) {
            return std::unexpected(converted.error());
        }
        target = std::move(*converted);
        return {};
    };
    switch (field) {
        case 0:
            return assign(request.url, to_string(value));
        case 1:
            return assign(request.file_name, to_optional_string(value));
        case 2:
            return assign(request.referrer, to_optional_string(value));
        case 3:
            return assign(request.cookies, to_optional_string(value));
        case 4:
            return assign(request.user_agent, to_optional_string(value));
        case 5:
            return assign(request.size, to_optional_u64(value));
        case 6:
            return assign(request.mime, to_optional_string(value));
        default:
            return assign(request.source, to_optional_string(value));
    }
}

Result<Request> to_request(TaggedContent content) {
    if (content.tag != RequestType::download) {
        // ping and show take no fields. An array with anything after the tag is refused, e.g.
        // ["ping",1] gives "invalid length 1", while extra members in the object form are ignored.
        if (content.from_array && !content.items.empty()) {
            return std::unexpected(Error{fmt::format(
                "invalid length {}, expected 0 elements in sequence", content.items.size())});
        }
        return content.tag == RequestType::ping ? Request::ping() : Request::show();
    }

    DownloadRequest request;
    if (content.from_array) {
        // Elements are taken by position, and fields they do not reach keep DownloadRequest's
        // defaults, so ["download","u"] sets only url.
        for (std::size_t i = 0; i < content.items.size() && i < download_fields.size(); ++i) {
            if (auto set = set_download_field(request, i, content.items[i]); !set) {
                return std::unexpected(set.error());
            }
        }
        // This is checked after the fields are set, so a wrong type among the first eight elements
        // is reported before the length. The count leaves out the tag: nine fields give "invalid
        // length 9".
        if (content.items.size() > download_fields.size()) {
            return std::unexpected(Error{fmt::format(
                "invalid length {}, expected 8 elements in sequence", content.items.size())});
        }
        return Request::download(std::move(request));
    }

    // Names not in download_fields are skipped, and a field with no member keeps its default.
    std::array<bool, download_fields.size()> seen{};
    for (const auto& [key, value] : content.members) {
        for (std::size_t i = 0; i < download_fields.size(); ++i) {
            if (key != download_fields[i]) {
                continue;
            }
            // A repeat is refused at its second occurrence, so two "mime" members give "duplicate
            // field `mime`".
            if (seen[i]) {
                return std::unexpected(Error{fmt::format("duplicate field `{}`", key)});
            }
            seen[i] = true;
            if (auto set = set_download_field(request, i, value); !set) {
                return std::unexpected(set.error());
            }
        }
    }
    return Request::download(std::move(request));
}

// ---- reading a reply ----

Result<bool> read_bool(Reader& reader) {
    auto c = reader.parse_whitespace();
    if (!c) {
        return std::unexpected(reader.peek_error("EOF while parsing a value", true));
    }
    // Only true and false are accepted; parse_ident checks the rest of the word after its first
    // letter.
    if (*c == 't' || *c == 'f') {
        reader.eat_char();
        if (auto ident = reader.parse_ident(*c == 't' ? "rue" : "alse"); !ident) {
            return std::unexpected(ident.error());
        }
        return *c == 't';
    }
    return std::unexpected(reader.peek_invalid_type("a boolean"));
}

Result<std::optional<std::string>> read_optional_string(Reader& reader) {
    auto c = reader.parse_whitespace();
    // This test comes before the end-of-input test. An empty optional never equals 'n', so end of
    // input falls through to the next check.
    if (c == 'n') {
        reader.eat_char();
        if (auto ident = reader.parse_ident("ull"); !ident) {
            return std::unexpected(ident.error());
        }
        return std::nullopt;
    }
    if (!c) {
        return std::unexpected(reader.peek_error("EOF while parsing a value", true));
    }
    if (*c != '"') {
        return std::unexpected(reader.peek_invalid_type("a string"));
    }
    reader.eat_char();
    auto text = reader.parse_str();
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::optional<std::string>(std::move(*text));
}

// The order is the positional order of the array form and the case numbers of read_response_field.
constexpr std::array<const char*, 4> response_fields = {"ok", "error", "app_version",
                                                        "use_browser"};

// As in set_download_field, any index past 2 reads use_browser.
Result<void> read_response_field(Reader& reader, Response& response, std::size_t field) {
    auto assign = [](auto& target, auto read) -> Result<void> {
        if (!read) {
            return std::unexpected(read.error());
        }
        target = std::move(*read);
        return {};
    };
    switch (field) {
        case 0:
            return assign(response.ok, read_bool(reader));
        case 1:
            return assign(response.error, read_optional_string(reader));
        case 2:
            return assign(response.app_version, read_optional_string(reader));
        default:
            return assign(response.use_browser, read_bool(reader));
    }
}

Result<Response> read_response_object(Reader& reader) {
    Response response;
    std::array<bool, response_fields.size()> seen{};
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) {
            return std::unexpected(key.error());
        }
        // Fields that had no member keep the defaults of Response.
        if (!*key) {
            return response;
        }
        // field stays at response_fields.size() when the name is not in the list, which marks the
        // member as unknown.
        std::size_t field = response_fields.size();
        for (std::size_t i = 0; i < response_fields.size(); ++i) {
            if (**key == response_fields[i]) {
                field = i;
            }
        }
        // A repeated known name, such as a second "ok", is refused before its value is read.
        if (field < response_fields.size() && seen[field]) {
            return std::unexpected(Error{fmt::format("duplicate field `{}`", **key)});
        }
        if (auto colon = reader.parse_object_colon(); !colon) {
            return std::unexpected(colon.error());
        }
        if (field == response_fields.size()) {
            // Unknown members are parsed and dropped so the reader moves past them. They must
            // still be valid JSON.
            if (auto ignored = reader.parse_any(); !ignored) {
                return std::unexpected(ignored.error());
            }
            continue;
        }
        seen[field] = true;
        if (auto read = read_response_field(reader, response, field); !read) {
            return std::unexpected(read.error());
        }
    }
}

Result<Response> read_response_array(Reader& reader) {
    Response response;
    bool first = true;
    // Elements fill the fields in order, and fewer than four leave the rest at their defaults. The
    // loop never reads a fifth element, so anything after the fourth is left unconsumed here.
    for (std::size_t field = 0; field < response_fields.size(); ++field) {
        auto more = reader.next_element(first);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        if (auto read = read_response_field(reader, response, field); !read) {
            return std::unexpected(read.error());
        }
    }
    return response;
}

// error.text() becomes the whole message, so the ReadError keeps whatever position text that Error
// gives.
ReadError refusal(const Error& error) {
    return ReadError{error.text(), error.end_of_input};
}

}  // namespace

const char* request_type_name(RequestType type) {
    // Indexes variant_names by the enumeration's value, so it relies on the order kept there.
    return variant_names[static_cast<std::size_t>(type)];
}

std::string write_request(const Request& request) {
    // type always comes first: a ping writes {"type":"ping"} and then a line feed.
    std::string out = "{\"type\":";
    base::append_json_quoted(out, request_type_name(request.type()));
    if (const DownloadRequest* download = request.download_request()) {
        out += ",\"url\":";
        base::append_json_quoted(out, download->url);
        append_member(out, "file_name", download->file_name);
        append_member(out, "referrer", download->referrer);
        append_member(out, "cookies", download->cookies);
        append_member(out, "user_agent", download->user_agent);
        out += ",\"size\":";
        // size is written as a bare decimal number, or as null when absent.
        out += download->size ? std::to_string(*download->size) : "null";
        append_member(out, "mime", download->mime);
        append_member(out, "source", download->source);
    }
    // The line feed makes the record one line; write_response adds none.
    out += "}\n";
    return out;
}

std::string write_response(const Response& response) {
    // ok is written first, so append_member's leading comma always follows a member.
    std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
    append_member(out, "error", response.error);
    append_member(out, "app_version", response.app_version);
    out += response.use_browser ? ",\"use_browser\":true}" : ",\"use_browser\":false}";
    return out;
}

std::expected<Request, ReadError> read_request(std::string_view text) {
    Reader reader(text);
    // Structure is read first, then converted, then checked for trailing text. A conversion
    // refusal therefore wins over trailing characters after the value.
    auto content = read_tagged(reader);
    if (!content) {
        return std::unexpected(refusal(content.error()));
    }
    auto request = to_request(std::move(*content));
    if (!request) {
        return std::unexpected(refusal(request.error()));
    }
    if (auto end = reader.end(); !end) {
        return std::unexpected(refusal(end.error()));
    }
    return std::move(*request);
}

std::expected<Response, ReadError> read_response(std::string_view text) {
    Reader reader(text);
    Result<Response> response;
    auto c = reader.parse_whitespace();
    if (!c) {
        response = std::unexpected(reader.peek_error("EOF while parsing a value", true));
    } else if (*c == '{') {
        response =
            json::read_nested<Response>(reader, true, [&] { return read_response_object(reader); });
    } else if (*c == '[') {
        response =
            json::read_nested<Response>(reader, false, [&] { return read_response_array(reader); });
    } else {
        // A scalar at the top is refused by naming what was found: true gives an invalid type
        // expecting struct Response.
        response = std::unexpected(reader.peek_invalid_type("struct Response"));
    }
    if (!response) {
        return std::unexpected(refusal(response.error()));
    }
    // Only white space may follow the reply.
    if (auto end = reader.end(); !end) {
        return std::unexpected(refusal(end.error()));
    }
    return std::move(*response);
}

}  // namespace quillmar::ipc
