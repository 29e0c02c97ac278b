#pragma once
// Work that may wait on a disk, taken off the window's thread.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <functional>
#include <thread>
#include <utility>

namespace quillmar::ui {

// Runs `work` on a thread of its own and hands its result to `done` on the window's thread,
// unless `owner` is gone by then. A thread stuck on a mount that stopped answering holds up
// nothing but itself. The thread touches only the future's shared state, never a QObject: it
// may end after the window, or the whole application, is gone.
template <class Result>
void offThread(QObject* owner, std::function<Result()> work, std::function<void(Result)> done) {
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, done = std::move(done)] {
                         watcher->deleteLater();
                         QFuture<Result> future = watcher->future();
                         if (future.resultCount() > 0) {
                             done(future.takeResult());
                         }
                     });
    QPromise<Result> promise;
    watcher->setFuture(promise.future());
    std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
        promise.start();
        promise.addResult(work());
        promise.finish();
    }).detach();
}

}  // namespace quillmar::ui
