#pragma once
// Small helpers the screen tests share: running the event loop until a condition holds, turning
// the wheel as the window system does, letting queued layout passes run, where a test's screenshots
// go, finding a dialog's buttons, and what a layout asked to open.

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "app/src/ui/folder_picker.hpp"

namespace quillmar::ui::test_support {

// Runs the event loop until `done` holds or `limitMs` passes; the last check decides.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// The contrast ratio of two colours (1 to 21), by their relative luminance.
inline double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// A turn of the wheel over `target` at `at`, delivered as the window system's are: the
// application gives the focus to a widget that takes it from the wheel and passes an ignored turn
// on to the parents.
inline void turnWheel(QWidget* target, const QPoint& at, int degrees) {
    QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(),
                      QPoint(0, degrees * 8), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(target, &event);
}

// Lets queued layout passes run: a child's new size hint reaches its parent one pass later.
inline void settleLayout() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Where a test writes its screenshot `name` (a file name with its extension).
inline QString screenshot(const char* name) {
    return QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(QString::fromLatin1(name));
}

// The push button with the object name `name` inside `dialog`, or null.
inline QPushButton* button(const QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

// The push button inside `parent` whose text is `text` (the last one if several), or null.
inline QPushButton* buttonWithText(const QWidget& parent, const QString& text) {
    QPushButton* found = nullptr;
    for (auto* candidate : parent.findChildren<QPushButton*>()) {
        if (candidate->text() == text) {
            found = candidate;
        }
    }
    return found;
}

// Closes the popup (a menu) a test left open, so the next test starts without one.
inline void closeActivePopup() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
    }
}

// Undoes what an earlier test left behind that takes the pointer's events from the next one: a
// button left held (its window keeps the pointer until it is released), a popup, and modal
// windows, which block the other windows.
inline void closeLeftovers() {
    const Qt::MouseButtons held = QGuiApplication::mouseButtons();
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        if (held.testFlag(button)) {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->isVisible()) {
                    QTest::mouseRelease(window, button);
                }
            }
        }
    }
    closeActivePopup();
    for (int i = 0; i < 10 && QApplication::activeModalWidget() != nullptr; ++i) {
        QApplication::activeModalWidget()->close();
        QCoreApplication::processEvents();
    }
}

// The visible top-level window of type `T` (a picker or dialog opened without a nested loop),
// or null.
template <class T>
T* visibleWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window != nullptr && window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

// Answers an open folder picker as a person does: types `path` into its folder field and presses
// the confirm button, which must read `acceptText`. False when there was nothing to press.
inline bool confirmFolderPicker(FolderPicker* picker, const QString& acceptText,
                                const QString& path) {
    if (picker == nullptr || picker->acceptButton()->text() != acceptText) {
        return false;
    }
    picker->pathField()->setText(path);
    QTest::mouseClick(picker->acceptButton(), Qt::LeftButton);
    // The picker looks at the folder off the window's thread; its answer comes as an event.
    const QPointer<FolderPicker> alive(picker);
    waitFor([&] { return !alive || !alive->checking(); });
    return true;
}

// What a layout asked to open in place of the add and the batch dialog.
struct OpenedDialogs {
    std::vector<std::optional<QString>> addOpened;
    std::vector<QString> batchOpened;

    template <class Layout>
    void recordDialogOpens(Layout& layout) {
        layout.openAddDialog = [this](const std::optional<QString>& url) {
            addOpened.push_back(url);
        };
        layout.openBatchDialog = [this](const QString& text) {
            batchOpened.push_back(text);
        };
    }
};

}  // namespace quillmar::ui::test_support
