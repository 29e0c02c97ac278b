// The engine library's exported C functions, called through dlopen as the UI calls them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/content_hash.hpp"
#include "engine/bridge/tests/bridge_harness.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

class BridgeExports : public ::testing::Test {
  protected:
    void SetUp() override { library().store_post_object(&Ports::post); }
};

// Reused both as the whole schedule_default reply after its success byte and as the middle part of
// the settings reply.
const Bytes default_schedule = {0x00, 0x78, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00,
                                0x00, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The replies begin with a status byte: 0 for success, 1 for an error, 3 for a panic. This
// prepends the success byte to a payload.
Bytes with_success(const Bytes& payload) {
    Bytes b{0x00};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The settings reply is built from three parts: 26 leading bytes, the 18 schedule bytes and a
// 12-byte tail, which gives the 56 bytes checked at the end of GoldenReplies.
Bytes default_settings_reply() {
    Bytes b = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
               0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), default_schedule.begin(), default_schedule.end());
    Bytes tail = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST_F(BridgeExports, GoldenReplies) {
    struct Case {
        const char* what;
        std::int32_t id;
        bool async;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"app_version", 3, false, {0x00, 0x05, 0x00, 0x00, 0x00, 0x30, 0x2E, 0x31, 0x2E, 0x30}},
        {"init_app", 11, true, {0x00}},
        {"power_action_default", 19, true, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"schedule_default", 29, true, with_success(default_schedule)},
        {"settings_default", 36, true, default_settings_reply()},
    };
    // SCOPED_TRACE labels a mismatch with the case name, and the async flag picks the dispatcher
    // that each id belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.async ? call_async(c.id) : call_sync(c.id), c.expected);
    }
    EXPECT_EQ(default_settings_reply().size(), 56u);
}

TEST_F(BridgeExports, ContentHashIsTheBuiltDefinitionsHash) {
    // The hash compiled into this test must equal the one the loaded library reports, so the test
    // and the library agree on the definitions.
    EXPECT_EQ(library().content_hash(), api::content_hash);
}

// Every case must come back as a panic: the function never ran (with valid arguments these
// functions would answer "download manager is not initialized" instead) and, under the leak
// checker, the argument buffer was released.
TEST_F(BridgeExports, DecodeFailuresArePanics) {
    struct Case {
        const char* what;
        std::int32_t id;
        Bytes args;
        int data_length_delta;
        std::string text;  // a part of the panic text
    };
    // An 8-byte little-endian id of 1, placed in front of the bytes that follow it, so the failure
    // lands in the argument after the id.
    const Bytes id8 = {1, 0, 0, 0, 0, 0, 0, 0};
    auto id_then = [&](Bytes tail) {
        Bytes b = id8;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Set_speed_limit takes 16 bytes, an id and a limit of 8 each: 15 bytes run out of data and 17
    // leave one byte over. Likewise pause_download's 9 bytes are one more than its 8. In the
    // add_download rows, the leading zeros are an empty URL and the two absent options, which puts
    // the start index at byte 6, the kind at byte 10 and the header count at byte 14.
    const std::vector<Case> cases = {
        {"app_version with a data length of 1", 3, {7}, 0, "assertion `left == right` failed"},
        {"app_version with data length past the buffer", 3, {}, 1, "left: 1"},
        {"set_when_done index 4", 35, {4, 0, 0, 0}, 0, "Invalid variant for PowerAction: 4"},
        {"set_when_done index -1",
         35,
         {0xFF, 0xFF, 0xFF, 0xFF},
         0,
         "Invalid variant for PowerAction: -1"},
        {"set_speed_limit 15 bytes", 33, Bytes(15, 0), 0, "end of data"},
        {"set_speed_limit 17 bytes", 33, Bytes(17, 0), 0, "assertion `left == right` failed"},
        {"pause_download with a trailing byte", 16, id_then({9}), 0, "right: 8"},
        {"rename_download negative length", 24, id_then({0xFF, 0xFF, 0xFF, 0xFF}), 0,
         "capacity overflow"},
        {"rename_download overlong NUL", 24, id_then({2, 0, 0, 0, 0xC0, 0x80}), 0, "invalid utf-8"},
        {"rename_download surrogate", 24, id_then({3, 0, 0, 0, 0xED, 0xA0, 0x80}), 0,
         "invalid utf-8"},
        {"rename_download above U+10FFFF", 24, id_then({4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}), 0,
         "invalid utf-8"},
        {"respond_incoming index 3", 25, id_then({3, 0, 0, 0}), 0,
         "Invalid variant for IncomingReply: 3"},
        {"add_download start index 3",
         1,
         {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         "Invalid variant for StartMode: 3"},
        {"add_download kind index 3",
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
         0,
         "Invalid variant for DownloadKind: 3"},
        {"add_download negative header count",
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         0,
         "capacity overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes reply = call_sync(c.id, c.args, c.data_length_delta);
        ASSERT_FALSE(reply.empty());
        // A panic reply carries status 3, and the recorded text is printed when the check fails.
        EXPECT_EQ(reply[0], 3) << text_of(reply);
        EXPECT_NE(text_of(reply).find(c.text), std::string::npos) << text_of(reply);
    }
    // The exact text of an enum failure (a recorded call stack may follow it directly).
    EXPECT_TRUE(text_of(call_sync(35, {4, 0, 0, 0}))
                    .starts_with("internal error: entered unreachable code: "
                                 "Invalid variant for PowerAction: 4"));
}

TEST_F(BridgeExports, AsyncDecodeFailuresArePostedAsPanics) {
    // The id comes first, then the kind index 3, which is out of range; for an async call the
    // panic arrives as the first message on the reply port.
    Bytes reply = call_async(6, {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});  // ChecksumKind 3
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 3);
    EXPECT_NE(text_of(reply).find("Invalid variant for ChecksumKind: 3"), std::string::npos);

    // A single stray argument byte is enough to turn the call into a panic.
    reply = call_async(19, {0});  // power_action_default takes no arguments
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 3);
}

TEST_F(BridgeExports, SinkTextThatIsNoNumberPanicsAndTouchesNoStream) {
    // The stream port is opened by the test, and the call gets its number as text; the trailing
    // "x" makes that text fail to parse.
    std::int64_t stream = Ports::instance().open();
    Bytes reply = call_async(41, string_bytes(std::to_string(stream) + "x"));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 3);
    // The stream must not even get the close message, because no sink was ever built for it.
    EXPECT_TRUE(Ports::instance().now(stream).empty());
}

TEST_F(BridgeExports, SinkBuiltBeforeAFailureClosesItsStream) {
    std::int64_t stream = Ports::instance().open();
    // The leading "+" still parses, so the sink is built; only the extra byte after the text fails
    // the decode.
    Bytes args = string_bytes("+" + std::to_string(stream));
    args.push_back(0);  // one byte too many
    Bytes reply = call_async(43, args);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 3);
    // The message {2} is the close: a sink built before the failure still closes its stream.
    EXPECT_EQ(Ports::instance().now(stream), (std::vector<Bytes>{{2}}));
}

TEST_F(BridgeExports, ManagerCheckBeforeInitManager) {
    const std::string expected = "download manager is not initialized";

    Bytes sync = call_sync(9);  // get_settings
    ASSERT_FALSE(sync.empty());
    EXPECT_EQ(sync[0], 1);
    EXPECT_EQ(first_line(text_of(sync)), expected);

    Bytes task = call_async(4);  // check_for_update
    ASSERT_FALSE(task.empty());
    EXPECT_EQ(task[0], 1);
    EXPECT_EQ(first_line(text_of(task)), expected);

    // Stream-taking calls are refused like other calls, but each one also decides what happens to
    // the stream the UI handed over.
    for (std::int32_t id : {13, 41, 42, 43}) {
        SCOPED_TRACE(id);
        std::int64_t stream = Ports::instance().open();
        Bytes reply = call_async(id, string_bytes(std::to_string(stream)));
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(first_line(text_of(reply)), expected);
        if (id == 42) {
            // The UI's incoming stream waits in its slot for the manager, open.
            EXPECT_TRUE(Ports::instance().now(stream).empty());
        } else {
            // The close message went out before the reply, and nothing else follows it.
            EXPECT_EQ(Ports::instance().now(stream), (std::vector<Bytes>{{2}}));
        }
    }
}

TEST_F(BridgeExports, IdsOfTheOtherDispatcherArePanics) {
    // Id 11 and id 41 are async ids and are refused here; 0, 44 and -1 are outside both tables.
    for (std::int32_t id : {0, 11, 41, 44, -1}) {
        SCOPED_TRACE(id);
        Bytes reply = call_sync(id);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 3);
    }
    // Ids 3 and 9 belong to the sync dispatcher, so the async side answers them with a panic.
    for (std::int32_t id : {0, 3, 9, 44}) {
        SCOPED_TRACE(id);
        Bytes reply = call_async(id, {1, 2, 3});
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 3);
    }
}

TEST_F(BridgeExports, Buffers) {
    const Library& lib = library();
    // A zero-length request still returns a non-null pointer, and freeing it, or a null pointer,
    // must be accepted.
    std::uint8_t* empty = lib.buffer_new(0);
    EXPECT_NE(empty, nullptr);
    lib.buffer_free(empty, 0);
    lib.buffer_free(nullptr, 0);
    lib.free_sync_result(QuillmarSyncResult{nullptr, 0});

    std::uint8_t* zeros = lib.buffer_new(4);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(zeros, zeros + 4), (std::vector<std::uint8_t>(4, 0)));
    lib.buffer_free(zeros, 4);

    std::uint8_t* buffer = lib.buffer_new(3);
    std::memcpy(buffer, "abc", 3);
    // Growing keeps the old bytes and zero-fills the rest, so "abc" becomes "abc" followed by five
    // zeros.
    buffer = lib.buffer_resize(buffer, 3, 8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8),
              (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    buffer = lib.buffer_resize(buffer, 8, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 2), (std::vector<std::uint8_t>{'a', 'b'}));
    buffer = lib.buffer_resize(buffer, 2, 0);
    EXPECT_NE(buffer, nullptr);
    buffer = lib.buffer_resize(buffer, 0, 5);  // growing the empty buffer gives a real one
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), (std::vector<std::uint8_t>(5, 0)));
    lib.buffer_free(buffer, 5);

    // A negative length gets null instead of a buffer.
    EXPECT_EQ(lib.buffer_new(-1), nullptr);
}

TEST_F(BridgeExports, InitUiApiChecksTheMajorVersion) {
    // The entry list ends with a pair of nulls.
    const QuillmarUiApiEntry entries[] = {{"post_object", nullptr}, {nullptr, nullptr}};
    QuillmarUiApi v2{2, 0, entries};
    QuillmarUiApi v3{3, 0, entries};
    // Major version 2 is accepted and 3 is refused, and so is a null pointer; all three calls
    // return 0 or -1.
    EXPECT_EQ(library().init_ui_api(&v2), 0);
    EXPECT_EQ(library().init_ui_api(&v3), -1);
    EXPECT_EQ(library().init_ui_api(nullptr), -1);
}

TEST_F(BridgeExports, ShutdownCallbacksCountLiveRuntimes) {
    QuillmarFinalizer first = library().create_shutdown_callback();
    QuillmarFinalizer second = library().create_shutdown_callback();
    ASSERT_NE(first, nullptr);
    // Every shutdown callback counts one live runtime down. With one left, posting still works,
    // which the following call shows.
    first(nullptr, nullptr);  // one UI runtime is still alive: replies still arrive
    EXPECT_EQ(call_async(19), (Bytes{0, 0, 0, 0, 0}));
    second(nullptr, nullptr);  // the last one ends; what follows is pinned by the messaging test
    // After the last runtime ended, storing the post object again brings replies back.
    library().store_post_object(&Ports::post);
    EXPECT_EQ(call_async(19), (Bytes{0, 0, 0, 0, 0})) << "a post function stored again is used";
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
