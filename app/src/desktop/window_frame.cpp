/*
 * Places the main window so that its frame, meaning the window plus its decorations, lies inside
 * the screen's available area in device pixels, even where a fractional scale makes Qt round
 * logical pixels. Each axis is fitted apart: deviceSpan gives the device pixels surely on the
 * screen, and fitAxis picks the largest allowed length and a centred position. WindowFrame
 * supplies the inputs: X11 frame extents cached until a property notification, the window's device
 * geometry, and the screen's origin and ratio, with Qt's values without X11.
 */
#include "app/src/desktop/window_frame.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/src/ui/dialog_placement.hpp"

namespace quillmar::ui {

namespace {

// As Qt turns a logical length or offset from the screen's corner into device pixels.
int toDevice(int logical, qreal ratio) {
    // At ratio 1.5, logical 7 becomes 10.5, which rounds to 11.
    return qRound(logical * ratio);
}

// The device pixels Qt shows as `logical`, first or last.
int deviceOf(int logical, qreal ratio, bool last) {
    // Searches the device pixels around logical × ratio for those that round back to `logical`. At
    // ratio 2, logical 10 is shown by device pixels 19 (9.5 rounds to 10) and 20, so first gives
    // 19 and last gives 20. With no match, it falls back to toDevice.
    const qreal inverse = 1.0 / ratio;
    const int low = static_cast<int>(std::floor((logical - 1) * ratio)) - 1;
    const int high = static_cast<int>(std::ceil((logical + 1) * ratio)) + 1;
    std::optional<int> found;
    for (int device = low; device <= high; ++device) {
        if (qRound(device * inverse) == logical) {
            found = device;
            if (!last) {
                break;
            }
        }
    }
    return found.value_or(toDevice(logical, ratio));
}

// One axis of the screen area in device pixels from its corner: [first, end). Qt rounds the
// area's position and length apart, so the narrowest area that shows as `position`, `length` is
// the one sure to be on the screen.
struct Span {
    int first = 0;
    int end = 0;
};

Span deviceSpan(int position, int length, qreal ratio) {
    // This is the latest start and the earliest end: at ratio 2, position 10 and length 100 give
    // [20, 19 + 199), which is [20, 218).
    return {deviceOf(position, ratio, true),
            deviceOf(position, ratio, false) + deviceOf(length, ratio, false)};
}

// The window's position and length on one axis, in logical pixels from the screen's corner.
struct Fitted {
    int position = 0;
    int length = 1;
};

Fitted fitAxis(int wanted, int before, int after, Span area, qreal ratio) {
    // Where the window may start at the earliest, and its greatest length from there.
    int first = static_cast<int>(std::ceil((area.first + before) / ratio)) - 1;
    // Steps up from a low estimate until the window's device start, less the frame before it, is
    // inside the area.
    while (toDevice(first, ratio) - before < area.first) {
        ++first;
    }
    const auto ends = [&](int position, int length) {
        return toDevice(position, ratio) + toDevice(length, ratio) + after;
    };
    const int room = area.end - after - toDevice(first, ratio);
    // Starts one logical pixel beyond the room, then shrinks until the frame's device end fits;
    // the length never drops below 1, even when nothing fits.
    int length = std::max(1, std::min(wanted, static_cast<int>(room / ratio) + 1));
    while (length > 1 && ends(first, length) > area.end) {
        --length;
    }
    int last = first;
    // Finds the furthest position that still keeps the frame inside; it stays at first when none
    // does, so the clamp below always has first ≤ last.
    while (ends(last + 1, length) <= area.end) {
        ++last;
    }
    // Centred in what is left, within those bounds.
    const int frameLength = toDevice(length, ratio) + before + after;
    const int start = area.first + (area.end - area.first - frameLength) / 2 + before;
    const int centred = qRound(start / ratio);
    // Example at ratio 1, with no frame and 1180 wanted: area [0, 1920) gives first 0, length
    // 1180, last 740 and position 370. Area [0, 800) shrinks the length from 801 to 800, and the
    // position is 0.
    return {std::clamp(centred, first, last), length};
}

}  // namespace

QRect fittedWindowRect(const QSize& wanted, const QMargins& deviceFrame, const QRect& area,
                       const ScreenScale& scale) {
    // Offsets are taken from the screen's logical corner; the result is logical again, in global
    // coordinates.
    const QPoint from = area.topLeft() - scale.origin;
    const Fitted x = fitAxis(wanted.width(), deviceFrame.left(), deviceFrame.right(),
                             deviceSpan(from.x(), area.width(), scale.ratio), scale.ratio);
    const Fitted y = fitAxis(wanted.height(), deviceFrame.top(), deviceFrame.bottom(),
                             deviceSpan(from.y(), area.height(), scale.ratio), scale.ratio);
    return {scale.origin + QPoint(x.position, y.position), QSize(x.length, y.length)};
}

bool frameFits(const QRect& deviceWindow, const QMargins& deviceFrame, const QRect& area,
               const ScreenScale& scale) {
    const QPoint from = area.topLeft() - scale.origin;
    const Span xs = deviceSpan(from.x(), area.width(), scale.ratio);
    const Span ys = deviceSpan(from.y(), area.height(), scale.ratio);
    // The window's offsets from the screen's corner, grown by the device-pixel frame, must lie
    // within the area's narrowest span on both axes.
    const QRect frame = deviceWindow.translated(-scale.origin).marginsAdded(deviceFrame);
    return frame.left() >= xs.first && frame.left() + frame.width() <= xs.end &&
           frame.top() >= ys.first && frame.top() + frame.height() <= ys.end;
}

namespace {

xcb_connection_t* x11Connection() {
    // Null off X11 or before a QGuiApplication exists; the X11 steps below then fall back or do
    // nothing.
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

WindowFrame::WindowFrame(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr) {
        return;
    }
    static const char name[] = "_NET_FRAME_EXTENTS";
    // only_if_exists is 0, so the atom is created when missing. The filter and the property read
    // both treat atom 0 as no X11.
    const XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name),
                              nullptr),
        &std::free);
    if (reply) {
        extentsAtom_ = reply->atom;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

WindowFrame::~WindowFrame() {
    if (extentsAtom_ != 0 && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool WindowFrame::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (extentsAtom_ == 0 || !window_ || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // Masks off the bit set on events sent by other clients, so those count as property
    // notifications too.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (change->atom == extentsAtom_ && change->window == window_->internalWinId()) {
        // Drops the cache so the next serverMargins call reads the property again.
        known_.reset();
        // After Qt has seen the event too.
        QMetaObject::invokeMethod(this, &WindowFrame::changed, Qt::QueuedConnection);
    }
    return false;
}

std::optional<QMargins> WindowFrame::serverMargins() const {
    xcb_connection_t* connection = x11Connection();
    if (extentsAtom_ == 0 || connection == nullptr || !window_ || window_->internalWinId() == 0) {
        return std::nullopt;
    }
    const auto id = static_cast<xcb_window_t>(window_->internalWinId());
    // Asked at every move of the window; the property changes only with word of it.
    if (known_ && knownFor_ == id) {
        return known_;
    }
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, id, extentsAtom_, XCB_ATOM_CARDINAL, 0, 4),
            nullptr),
        &std::free);
    // The cache records its window id, so a recreated native window is read afresh.
    knownFor_ = id;
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        reply->value_len != 4) {
        known_ = QMargins();  // not framed (yet)
        return known_;
    }
    // Left, right, top, bottom.
    const auto* extents = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // QMargins takes left, top, right, bottom, hence indices 0, 2, 1, 3.
    known_ = QMargins(static_cast<int>(extents[0]), static_cast<int>(extents[2]),
                      static_cast<int>(extents[1]), static_cast<int>(extents[3]));
    return known_;
}

QMargins WindowFrame::deviceMargins() const {
    if (const std::optional<QMargins> server = serverMargins()) {
        return *server;
    }
    if (!window_) {
        return {};
    }
    // Logical margins are turned into device pixels with toDevice.
    const QMargins logical = frameMargins(window_);
    const qreal ratio = scale().ratio;
    return {toDevice(logical.left(), ratio), toDevice(logical.top(), ratio),
            toDevice(logical.right(), ratio), toDevice(logical.bottom(), ratio)};
}

QRect WindowFrame::deviceGeometry() const {
    if (!window_) {
        return {};
    }
    xcb_connection_t* connection = x11Connection();
    if (connection != nullptr && window_->internalWinId() != 0) {
        // Where the window manager put the window, which Qt's logical pixels may round.
        const auto id = static_cast<xcb_window_t>(window_->internalWinId());
        // The position is relative to the first screen's root window, and the size comes from the
        // window's own geometry, both as the X server reports them.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const XReply<xcb_translate_coordinates_reply_t> place(
            xcb_translate_coordinates_reply(
                connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr),
            &std::free);
        const XReply<xcb_get_geometry_reply_t> size(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr),
            &std::free);
        if (place && size) {
            return {place->dst_x, place->dst_y, size->width, size->height};
        }
    }
    const ScreenScale screen = scale();
    const QRect logical = window_->geometry();
    // The fallback scales and rounds the offsets from the screen's corner while keeping the corner
    // logical: at ratio 1.5, an offset of 101 becomes 152.
    const QPoint at = logical.topLeft() - screen.origin;
    return {
        screen.origin + QPoint(toDevice(at.x(), screen.ratio), toDevice(at.y(), screen.ratio)),
        QSize(toDevice(logical.width(), screen.ratio), toDevice(logical.height(), screen.ratio))};
}

ScreenScale WindowFrame::scale() const {
    if (!window_) {
        return {};
    }
    const QScreen* screen = window_->screen();
    // With no screen, the origin is (0, 0); the ratio still comes from the window.
    return {screen != nullptr ? screen->geometry().topLeft() : QPoint(),
            window_->devicePixelRatioF()};
}

}  // namespace quillmar::ui
