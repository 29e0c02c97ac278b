// quillmar-ui-probe: a small X client that looks at and talks to another program's windows the
// way a window manager and a keyboard do, for the desktop program's scale benchmark
// (bench/ui-scale). It reads one command per line on standard input and answers one line each:
//
//   windows PID                 -> ok WID<TAB>TITLE ... (viewable top-level windows of PID,
//                                  under a window manager or on a bare server)
//   ping WID TIMEOUT_MS         -> ok MS | timeout
//       a _NET_WM_PING round trip: the toolkit answers it from its event loop, so the time is
//       how long input to that window waits.
//   pings WID SECONDS EVERY_MS TIMEOUT_MS
//                               -> ok COUNT MAX_MS P50_MS P95_MS LOST
//   focus WID                   -> ok (input focus to the window, as a click would give it)
//   key WID SPEC                -> ok (SPEC: ctrl+shift+n, Tab, Return, Delete, Escape, a ...)
//   type WID TEXT               -> ok (the rest of the line, character by character)
//   shot WID PATH               -> ok (the window's pixels as a binary PPM file)
//   quit
//
// Keys are sent as key events to the window (the toolkit takes them as it takes typed ones).

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* conn = nullptr;
xcb_window_t root = 0;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto reply = own(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, name, type, 0, 4096), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// The windows a window manager manages, and the windows below the root, to a few levels: a
// manager parents each top-level window into a frame of its own, so the program's windows are
// the root's grandchildren (or deeper) there, and its children on a bare server.
std::vector<xcb_window_t> candidates() {
    std::vector<xcb_window_t> found;
    if (auto list = property(root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
        const std::size_t count = list->size() / sizeof(xcb_window_t);
        found.resize(count);
        if (count > 0) {
            std::memcpy(found.data(), list->data(), count * sizeof(xcb_window_t));
        }
    }
    std::vector<xcb_window_t> level{root};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (const xcb_window_t parent : level) {
            auto tree = own(xcb_query_tree_reply(conn, xcb_query_tree(conn, parent), nullptr));
            if (!tree) {
                continue;
            }
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            next.insert(next.end(), children,
                        children + xcb_query_tree_children_length(tree.get()));
        }
        found.insert(found.end(), next.begin(), next.end());
        level = std::move(next);
    }
    std::vector<xcb_window_t> unique;
    for (const xcb_window_t w : found) {
        if (std::find(unique.begin(), unique.end(), w) == unique.end()) {
            unique.push_back(w);
        }
    }
    return unique;
}

std::string windows(long pid) {
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    const xcb_atom_t nameAtom = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    std::string out = "ok";
    for (const xcb_window_t w : candidates()) {
        auto attributes =
            own(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->override_redirect) {
            continue;
        }
        auto owner = property(w, pidAtom, XCB_ATOM_CARDINAL);
        if (!owner || owner->size() < 4) {
            continue;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, owner->data(), 4);
        if (static_cast<long>(value) != pid) {
            continue;
        }
        std::string title = property(w, nameAtom, utf8).value_or("");
        std::replace(title.begin(), title.end(), '\t', ' ');
        std::replace(title.begin(), title.end(), '\n', ' ');
        out += " " + std::to_string(w) + "\t" + title + "\t";
    }
    return out;
}

// ---- ping ---------------------------------------------------------------------------------

std::uint32_t nextSerial = 1;

void sendPing(xcb_window_t window, std::uint32_t serial) {
    static const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    static const xcb_atom_t ping = atom("_NET_WM_PING");
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = ping;
    event.data.data32[1] = serial;
    event.data.data32[2] = window;
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn);
}

// Waits for the answer to `serial` (answers to older pings are dropped) until `deadline`.
bool awaitPong(std::uint32_t serial, Clock::time_point deadline) {
    static const xcb_atom_t ping = atom("_NET_WM_PING");
    const int fd = xcb_get_file_descriptor(conn);
    while (Clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            const bool pong =
                (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == ping &&
                reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[1] == serial;
            std::free(event);
            if (pong) {
                return true;
            }
        }
        if (xcb_connection_has_error(conn)) {
            return false;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        timeval wait{static_cast<long>(std::max<long long>(0, left.count()) / 1000000),
                     static_cast<long>(std::max<long long>(0, left.count()) % 1000000)};
        select(fd + 1, &set, nullptr, nullptr, &wait);
    }
    return false;
}

std::optional<double> pingOnce(xcb_window_t window, int timeoutMs) {
    const std::uint32_t serial = nextSerial++;
    const auto start = Clock::now();
    sendPing(window, serial);
    if (!awaitPong(serial, start + std::chrono::milliseconds(timeoutMs))) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string pings(xcb_window_t window, double seconds, int everyMs, int timeoutMs) {
    std::vector<double> times;
    int lost = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (auto ms = pingOnce(window, timeoutMs)) {
            times.push_back(*ms);
        } else {
            ++lost;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(everyMs));
    }
    if (times.empty()) {
        return "ok 0 0 0 0 " + std::to_string(lost);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
    };
    char line[160];
    std::snprintf(line, sizeof line, "ok %zu %.1f %.1f %.1f %d", times.size(), sorted.back(),
                  at(0.5), at(0.95), lost);
    return line;
}

// ---- keys ---------------------------------------------------------------------------------

struct KeyCode {
    xcb_keycode_t code = 0;
    bool shifted = false;
};

std::map<std::uint32_t, KeyCode> keymap;

void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const xcb_keycode_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto reply = own(xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, first, static_cast<std::uint8_t>(count)), nullptr));
    if (!reply) {
        return;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per = reply->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
        for (int column = 0; column < std::min(per, 2); ++column) {
            const xcb_keysym_t sym = syms[k * per + column];
            if (sym != 0 && !keymap.contains(sym)) {
                keymap[sym] = {static_cast<xcb_keycode_t>(first + k), column == 1};
            }
        }
    }
}

std::optional<std::uint32_t> keysymOf(const std::string& name) {
    static const std::map<std::string, std::uint32_t> named = {
        {"Tab", 0xff09},       {"Return", 0xff0d}, {"Escape", 0xff1b}, {"Delete", 0xffff},
        {"BackSpace", 0xff08}, {"space", 0x20},    {"Down", 0xff54},   {"Up", 0xff52},
        {"Home", 0xff50},      {"End", 0xff57},
    };
    if (auto it = named.find(name); it != named.end()) {
        return it->second;
    }
    if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 &&
        static_cast<unsigned char>(name[0]) < 0x7f) {
        return static_cast<unsigned char>(name[0]);
    }
    return std::nullopt;
}

void sendKey(xcb_window_t window, xcb_keycode_t code, std::uint16_t state, bool press) {
    xcb_key_press_event_t event{};
    event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    event.detail = code;
    event.time = XCB_CURRENT_TIME;
    event.root = root;
    event.event = window;
    event.child = XCB_NONE;
    event.state = state;
    event.same_screen = 1;
    xcb_send_event(conn, 0, window, press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char*>(&event));
}

bool key(xcb_window_t window, const std::string& spec) {
    std::uint16_t state = 0;
    std::string rest = spec;
    for (;;) {
        const auto plus = rest.find('+');
        if (plus == std::string::npos || plus + 1 == rest.size()) {
            break;
        }
        const std::string modifier = rest.substr(0, plus);
        if (modifier == "ctrl") {
            state |= XCB_MOD_MASK_CONTROL;
        } else if (modifier == "shift") {
            state |= XCB_MOD_MASK_SHIFT;
        } else if (modifier == "alt") {
            state |= XCB_MOD_MASK_1;
        } else {
            return false;
        }
        rest = rest.substr(plus + 1);
    }
    auto sym = keysymOf(rest);
    if (!sym) {
        return false;
    }
    auto found = keymap.find(*sym);
    if (found == keymap.end()) {
        return false;
    }
    if (found->second.shifted) {
        state |= XCB_MOD_MASK_SHIFT;
    }
    sendKey(window, found->second.code, state, true);
    sendKey(window, found->second.code, state, false);
    xcb_flush(conn);
    return true;
}

bool type(xcb_window_t window, const std::string& text) {
    for (char c : text) {
        if (!key(window, c == ' ' ? std::string("space") : std::string(1, c))) {
            return false;
        }
    }
    return true;
}

// ---- pictures ------------------------------------------------------------------------------

bool shot(xcb_window_t window, const std::string& path) {
    auto geometry = own(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
    if (!geometry) {
        return false;
    }
    const int w = geometry->width;
    const int h = geometry->height;
    auto image = own(xcb_get_image_reply(
        conn,
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0U),
        nullptr));
    if (!image || geometry->depth < 24 || xcb_get_image_data_length(image.get()) < w * h * 4) {
        return false;
    }
    const std::uint8_t* pixels = xcb_get_image_data(image.get());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", w, h);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* bgrx = pixels + (static_cast<std::size_t>(y) * w + x) * 4;
            row[static_cast<std::size_t>(x) * 3] = bgrx[2];
            row[static_cast<std::size_t>(x) * 3 + 1] = bgrx[1];
            row[static_cast<std::size_t>(x) * 3 + 2] = bgrx[0];
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    return std::fclose(out) == 0;
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "windows") {
        long pid = 0;
        in >> pid;
        return windows(pid);
    }
    xcb_window_t window = 0;
    in >> window;
    if (command == "ping") {
        int timeout = 1000;
        in >> timeout;
        auto ms = pingOnce(window, timeout);
        if (!ms) {
            return "timeout";
        }
        char out[64];
        std::snprintf(out, sizeof out, "ok %.1f", *ms);
        return out;
    }
    if (command == "pings") {
        double seconds = 10;
        int every = 100;
        int timeout = 5000;
        in >> seconds >> every >> timeout;
        return pings(window, seconds, every, timeout);
    }
    if (command == "focus") {
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(conn);
        return "ok";
    }
    if (command == "key") {
        std::string spec;
        in >> spec;
        return key(window, spec) ? "ok" : "error unknown key " + spec;
    }
    if (command == "shot") {
        std::string path;
        in >> path;
        return shot(window, path) ? "ok" : "error no picture";
    }
    if (command == "type") {
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text.front() == ' ') {
            text.erase(0, 1);
        }
        return type(window, text) ? "ok" : "error untypable text";
    }
    return "error unknown command " + command;
}

}  // namespace

int main() {
    int screenNumber = 0;
    conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "quillmar-ui-probe: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    root = screens.data->root;
    // Answers to pings come to the root window as substructure notifications.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn);
    loadKeymap();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        std::cout << run(line) << std::endl;
    }
    xcb_disconnect(conn);
    return 0;
}
