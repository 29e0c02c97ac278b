#pragma once
// The frame a window manager draws around a top-level window, in device pixels, and word of its
// changes; and the fitting of a framed window into a screen area to the device pixel. On X11 the
// frame is the window's _NET_FRAME_EXTENTS, which changes without the window inside it moving
// (a theme applied after the program started); elsewhere it is Qt's own estimate. UI thread only.

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <optional>

namespace quillmar::ui {

// Qt's logical pixels and the device pixels of one screen: device = qRound(logical * ratio),
// both taken from the screen's top-left corner, which Qt does not scale.
struct ScreenScale {
    QPoint origin;
    qreal ratio = 1.0;
};

// The window rectangle (without its frame, in logical pixels) no larger than `wanted` whose
// frame lies inside `area` in device pixels: as large as that allows, centred in it. Qt's
// rounding of logical to device pixels is counted, so the frame never reaches a device pixel
// past the area.
QRect fittedWindowRect(const QSize& wanted, const QMargins& deviceFrame, const QRect& area,
                       const ScreenScale& scale);
// Whether the frame around `deviceWindow` (device pixels, like the frame) lies inside `area`.
bool frameFits(const QRect& deviceWindow, const QMargins& deviceFrame, const QRect& area,
               const ScreenScale& scale);

class WindowFrame : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

  public:
    explicit WindowFrame(QWidget* window, QObject* parent = nullptr);
    ~WindowFrame() override;

    // The frame in device pixels: none before the window manager has framed the window.
    QMargins deviceMargins() const;
    // The window without its frame where the window system has it, in device pixels.
    QRect deviceGeometry() const;
    ScreenScale scale() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  signals:
    // The window manager says its frame changed.
    void changed();

  private:
    std::optional<QMargins> serverMargins() const;

    QPointer<QWidget> window_;
    // The X connection's atom for _NET_FRAME_EXTENTS; 0 off X11.
    quint32 extentsAtom_ = 0;
    // The frame last read from the server, for the window `knownFor_`, until it changes.
    mutable std::optional<QMargins> known_;
    mutable quint32 knownFor_ = 0;
};

}  // namespace quillmar::ui
