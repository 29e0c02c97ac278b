/*
 * Queues work onto the application object's event loop as a queued call; with no application, the
 * work is dropped.
 */
#include "app/src/api/stream.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillmar::ui::detail {

void queueOnUiThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace quillmar::ui::detail
