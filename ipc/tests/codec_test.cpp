/*
 * Checks the request and response codec end to end through tables of texts. Each reader case feeds
 * `read_request` or `read_response` and compares the result with an expected value, or with the
 * exact error message and its `end_of_input` flag. The accepted cases show what the reader
 * tolerates: an object or an array form, unknown members, any member order and nesting up to a
 * fixed depth. The writer tests pin the compact one-line output and check that it reads back
 * unchanged. `describe_float` is tested last because the reader's float error messages use its
 * notation.
 */
#include "ipc/codec.hpp"

#include <string>

#include <gtest/gtest.h>

#include "ipc/json_reader.hpp"

namespace quillmar::ipc {
namespace {

// Sets every member, in the aggregate order url, file_name, referrer, cookies, user_agent, size,
// mime, source. This is also the positional order of the array form and the order `write_request`
// emits.
DownloadRequest full_download() {
    return DownloadRequest{"u", "f", "r", "c", "ua", 12, "m", "s"};
}

struct AcceptedRequest {
    std::string text;
    Request expected;
};

// `deep` nests 127 arrays inside the top object, 128 levels in all, and must be accepted.
// `too_deep` in the refusal test adds one more level and fails.
TEST(ReadRequest, AcceptsEveryFormTheProtocolAllows) {
    std::string deep =
        "{\"type\":\"ping\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    const AcceptedRequest cases[] = {
        {R"({"type":"ping"})", Request::ping()},
        {" \t{\"type\":\"show\"}\r\n", Request::show()},
        {R"({"type":"ping","url":5,"size":{"deep":[1,2.5,null]}})", Request::ping()},
        {R"({"source":"s","mime":"m","size":12,"user_agent":"ua","cookies":"c","referrer":"r","file_name":"f","url":"u","type":"download"})",
         Request::download(full_download())},
        {R"({"type":"download"})", Request::download({})},
        {R"({"type":"download","url":"x","size":null,"unknown":[1],"unknown":2})",
         Request::download({.url = "x"})},
        {R"({"type":"download","url":"x","size":18446744073709551615})",
         Request::download({.url = "x", .size = 18446744073709551615ull})},
        {R"({"type":"download","url":"a\u00e9\ud83d\ude00\/\n"})",
         Request::download({.url = "a\xc3\xa9\xf0\x9f\x98\x80/\n"})},
        {R"(["ping"])", Request::ping()},
        {R"(["download","u"])", Request::download({.url = "u"})},
        {R"(["download","u","f","r","c","ua",12,"m","s"])", Request::download(full_download())},
        {deep, Request::ping()},
    };
    // ASSERT stops at the first unreadable case and prints the reader's message beside the input.
    for (const auto& c : cases) {
        auto read = read_request(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << "\n" << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

// `end_of_input` is expected true only for texts that stop in the middle of a value, as in the EOF
// cases below.
struct RefusedText {
    std::string text;
    std::string message;
    bool end_of_input = false;
};

// The prefix `{"type":"ping","x":` is 19 characters, so the 128 brackets of `too_deep` take
// columns 20 to 147. The error at column 147 means the limit trips on the last bracket.
TEST(ReadRequest, RefusesWithTheReaderTextAndItsPosition) {
    std::string too_deep =
        "{\"type\":\"ping\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
    // Positions are 1-based columns, except that empty input reports column 0. A tag error points
    // at the last character of the offending token: the duplicate `type` key spans columns 16 to
    // 21, so it reports 21. Type errors in download members carry no position, unlike tag errors.
    // The tag is compared exactly, with no case folding and no trimming. Both -0 and 2^64 are read
    // as floats, so they are refused as floating point rather than as integers.
    const RefusedText cases[] = {
        // white space and what surrounds the value
        {"", "EOF while parsing a value at line 1 column 0", true},
        {"   \n ", "EOF while parsing a value at line 2 column 1", true},
        {R"({"type":"ping"} {})", "trailing characters at line 1 column 17"},
        {R"(5)",
         "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
        {R"("ping")",
         "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column "
         "6"},
        {R"(null)",
         "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        // the tag
        {R"({"type":"Ping"})",
         "unknown variant `Ping`, expected one of `ping`, `show`, `download` at line 1 column 14"},
        {R"({"type":" ping"})",
         "unknown variant ` ping`, expected one of `ping`, `show`, `download` at line 1 column 15"},
        {"{\n\"type\":\n\"Ping\"}",
         "unknown variant `Ping`, expected one of `ping`, `show`, `download` at line 3 column 6"},
        {R"({"type":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"({"url":"x"})", "missing field `type` at line 1 column 11"},
        {R"([])", "missing field `type` at line 1 column 2"},
        // download members: no position
        {R"({"type":"download","url":null})", "invalid type: null, expected a string"},
        {R"({"type":"download","file_name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"download","mime":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"type":"download","source":[]})", "invalid type: sequence, expected a string"},
        {R"({"type":"download","size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"download","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"download","size":-0})", "invalid type: floating point `-0.0`, expected u64"},
        {R"({"type":"download","size":"12"})", "invalid type: string \"12\", expected u64"},
        {R"({"type":"download","size":{}})", "invalid type: map, expected u64"},
        {R"({"type":"download","size":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"type":"download","url":"a","url":"b"})", "duplicate field `url`"},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["download","u",null,null,null,null,null,null,null,1])",
         "invalid length 9, expected 8 elements in sequence"},
        {R"(["download",null])", "invalid type: null, expected a string"},
        // syntax
        {too_deep, "recursion limit exceeded at line 1 column 147"},
        {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
        {R"({"type" "ping"})", "expected `:` at line 1 column 9"},
        {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14", true},
        {R"({"type":"pi)", "EOF while parsing a string at line 1 column 11", true},
        {R"(["ping")", "EOF while parsing a list at line 1 column 7", true},
        {R"({"type":"ping","x":tru})", "expected ident at line 1 column 23"},
        {R"({"type":"ping","x":01})", "invalid number at line 1 column 21"},
        {R"({"type":"ping","x":-})", "invalid number at line 1 column 21"},
        {R"({"type":"ping","x":1.})", "invalid number at line 1 column 22"},
        {R"({"type":"ping","x":1e400})", "number out of range at line 1 column 24"},
        {R"({"type":"ping","x":"a\qb"})", "invalid escape at line 1 column 23"},
        {R"({"type":"ping","x":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
        {R"({"type":"ping","x":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 26"},
        {R"({"type":"ping","x":"\u12)", "EOF while parsing a string at line 1 column 24", true},
        {"{\"type\":\"ping\",\"x\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"{\"type\":\"ping\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 22"},
        {R"(x)", "expected value at line 1 column 1"},
        {R"({"type":"ping" 1})", "expected `,` or `}` at line 1 column 16"},
        {R"(["ping" "x"])", "expected `,` or `]` at line 1 column 9"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
    };
    // Each refusal must match both the message text and the end-of-input flag.
    for (const auto& c : cases) {
        auto read = read_request(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
        EXPECT_EQ(read.error().end_of_input, c.end_of_input) << c.text;
    }
}

struct AcceptedResponse {
    std::string text;
    Response expected;
};

// An empty object gives `Response{}`, which is ok false, both strings unset and use_browser false.
// The array form is positional: ok, error, app_version, use_browser. Missing trailing elements
// take their defaults. A null string counts as unset, and unknown members are ignored.
TEST(ReadResponse, FillsDefaultsAndIgnoresUnknownMembers) {
    const AcceptedResponse cases[] = {
        {"{}", Response{}},
        {"{\"ok\":false,\"error\":\"x\"}\n", Response{.ok = false, .error = "x"}},
        {R"({"extra":[1,{"a":"b"}],"use_browser":true,"app_version":"0.1.0","error":null,"ok":true})",
         Response{.ok = true, .app_version = "0.1.0", .use_browser = true}},
        {R"([true,"e","v",true])", Response{true, "e", "v", true}},
        {R"([true])", Response{.ok = true}},
        {R"([])", Response{}},
    };
    for (const auto& c : cases) {
        auto read = read_response(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << "\n" << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

// Unlike download members, every response error carries a position. In the five-element array the
// fifth element sits at column 23, and it is refused as trailing characters rather than as a
// length error. A null is accepted for the string members but refused for `ok`.
TEST(ReadResponse, RefusesWithAPositionEveryTime) {
    const RefusedText cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", true},
        {"5", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
        {R"([true,null,null,false,1])", "trailing characters at line 1 column 23"},
        {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
        {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
        {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {R"({"use_browser":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
        {R"({"error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"app_version":{}})", "invalid type: map, expected a string at line 1 column 15"},
        {R"({"ok":tr)", "EOF while parsing a value at line 1 column 8", true},
        {R"({"ok":true,"error":"abc)", "EOF while parsing a string at line 1 column 23", true},
        {R"({"ok":true)", "EOF while parsing an object at line 1 column 10", true},
        {R"({"ok":true}x)", "trailing characters at line 1 column 12"},
    };
    // Same checks as the request refusals: the exact message and the end-of-input flag.
    for (const auto& c : cases) {
        auto read = read_response(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
        EXPECT_EQ(read.error().end_of_input, c.end_of_input) << c.text;
    }
}

// Download members are written in a fixed order, with unset ones as null rather than left out.
// Each request ends in exactly one line feed.
TEST(WriteRequest, WritesEveryMemberInOrderOnOneLine) {
    EXPECT_EQ(write_request(Request::ping()), "{\"type\":\"ping\"}\n");
    EXPECT_EQ(write_request(Request::show()), "{\"type\":\"show\"}\n");
    EXPECT_EQ(
        write_request(Request::download({.url = "u"})),
        "{\"type\":\"download\",\"url\":\"u\",\"file_name\":null,\"referrer\":null,"
        "\"cookies\":null,\"user_agent\":null,\"size\":null,\"mime\":null,\"source\":null}\n");
    EXPECT_EQ(
        write_request(Request::download(full_download())),
        "{\"type\":\"download\",\"url\":\"u\",\"file_name\":\"f\",\"referrer\":\"r\","
        "\"cookies\":\"c\",\"user_agent\":\"ua\",\"size\":12,\"mime\":\"m\",\"source\":\"s\"}\n");
}

TEST(WriteRequest, EscapesOnlyWhatJsonNeeds) {
    const std::string raw = "a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9\x7f";
    const std::string line = write_request(Request::download({.url = raw}));
    EXPECT_NE(line.find(R"("url":"a\"b\\c\b\f\n\r\t\u0001\u001f/)"
                        "\xc3\xa9\x7f\""),
              std::string::npos)
        << line;
    // The raw newline in the URL is escaped, so the only line feed left is the terminator at the
    // end.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    // Reading the written line back must give the original bytes, which proves the escaping is
    // lossless.
    auto back = read_request(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->download_request()->url, raw);
}

// Unlike `write_request`, the response text has no trailing line feed. Unset strings are written
// as null and false booleans are written out too.
TEST(WriteResponse, WritesTheFourMembersCompact) {
    EXPECT_EQ(write_response(Response{}),
              R"({"ok":false,"error":null,"app_version":null,"use_browser":false})");
    const Response full{true, "line\nbreak", "0.1.0", true};
    EXPECT_EQ(write_response(full),
              R"({"ok":true,"error":"line\nbreak","app_version":"0.1.0","use_browser":true})");
    EXPECT_EQ(read_response(write_response(full)), full);
}

// The output always shows a decimal point or an exponent, so 0.0 and 100000.0 keep their ".0".
// Whole values are written plainly up to 1e15 and switch to exponent form from 1e16. Small values
// stay plain at 0.001 and switch to exponent form by 1e-7. The last case is the text that appears
// in the 2^64 size error.
TEST(DescribeFloat, UsesTheShortestNotationThatReadsBack) {
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},
        {100000.0, "100000.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e20, "1e20"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {123456.789, "123456.789"},
        {0.001, "0.001"},
        {1e-7, "1e-7"},
        {1.234e-10, "1.234e-10"},
        {18446744073709551616.0, "1.8446744073709552e19"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::describe_float(value), text);
    }
}

}  // namespace
}  // namespace quillmar::ipc
