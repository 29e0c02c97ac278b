#pragma once
// The JSON text of the pipe records: writers that always produce the same compact form, and
// readers that refuse bad input with a message naming where reading stopped.
//
// Pure functions over values: any thread.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace quillmar::ipc {

// Why a text was refused. `message` is the whole text shown to people, with
// " at line L column C" at its end when the refusal has a position.
struct ReadError {
    std::string message;
    // The text ended inside the value ("EOF while parsing ..."): the peer stopped early.
    bool end_of_input = false;

    bool operator==(const ReadError&) const = default;
};

// One line: the compact JSON of `request` and "\n". Members in wire order, all of them written.
std::string write_request(const Request& request);

// The compact JSON of `response`, without a line feed: ok, error, app_version, use_browser.
std::string write_response(const Response& response);

// Reads one request: one JSON value, white space around it allowed (the line's own "\n" too).
std::expected<Request, ReadError> read_request(std::string_view text);

// Reads one reply. Missing members take their defaults; unknown members are ignored.
std::expected<Response, ReadError> read_response(std::string_view text);

}  // namespace quillmar::ipc
