#include "app/src/controller/downloads_controller.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "app/src/api/engine_calls.hpp"
#include "app/src/format/format.hpp"

namespace quillmar::ui {
namespace {

int compareValues(auto a, auto b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareBy(SortKey key, const DownloadItem& a, const DownloadItem& b) {
    switch (key) {
        case SortKey::added:
            return compareValues(a.id, b.id);
        case SortKey::name:
            // Code units, not the locale's collation.
            return QString::compare(qstr(a.file_name).toLower(), qstr(b.file_name).toLower(),
                                    Qt::CaseSensitive);
        case SortKey::size:
            return compareValues(a.total.value_or(-1), b.total.value_or(-1));
        case SortKey::progress:
            return compareValues(DownloadsController::progressOf(a),
                                 DownloadsController::progressOf(b));
        case SortKey::status:
            return compareValues(static_cast<int>(a.status), static_cast<int>(b.status));
    }
    return 0;
}

}  // namespace

struct DownloadsController::MoveJob {
    std::vector<std::int64_t> ids;
    std::size_t next = 0;
    QString folder;
    QPromise<void> done;
};

DownloadsController::DownloadsController(ShowMessage showMessage, QObject* parent)
    : QObject(parent), showMessage_(std::move(showMessage)) {}

DownloadsController::~DownloadsController() {
    dispose();
}

ApiResult<void> DownloadsController::start() {
    auto settings = api::getSettings();
    if (!settings) {
        return std::unexpected(settings.error());
    }
    settings_ = std::move(*settings);
    auto whenDone = api::getWhenDone();
    if (!whenDone) {
        return std::unexpected(whenDone.error());
    }
    whenDone_ = *whenDone;
    auto items = api::listDownloads();
    if (!items) {
        return std::unexpected(items.error());
    }
    items_ = std::move(*items);
    subscription_ = api::watchDownloads().listen(
        this, [this](const std::vector<DownloadItem>& list) { onUpdate(list); },
        // Errors on the list stream are not the controller's to handle.
        [](const ApiError& error) { reportUncaught(error); });
    return {};
}

void DownloadsController::dispose() {
    subscription_.cancel();
}

// ---- derived values ----------------------------------------------------------------------------

std::vector<DownloadItem> DownloadsController::visible() const {
    const QString q = query_.trimmed().toLower();
    std::vector<DownloadItem> shown;
    for (const auto& item : items_) {
        if (!matches(view_, item)) {
            continue;
        }
        if (!q.isEmpty() && !qstr(item.file_name).toLower().contains(q) &&
            !qstr(item.url).toLower().contains(q)) {
            continue;
        }
        shown.push_back(item);
    }
    std::sort(shown.begin(), shown.end(), [&](const DownloadItem& a, const DownloadItem& b) {
        const int c = compareBy(sortKey_, a, b);
        if (c != 0) {
            return (sortAscending_ ? c : -c) < 0;
        }
        // Ties: the newer download first, in both directions.
        return a.id > b.id;
    });
    return shown;
}

std::vector<DownloadItem> DownloadsController::selectedItems() const {
    std::vector<DownloadItem> selected;
    for (const auto& item : items_) {
        if (selection_.contains(item.id)) {
            selected.push_back(item);
        }
    }
    return selected;
}

int DownloadsController::countFor(SidebarEntry entry) const {
    return static_cast<int>(std::count_if(
        items_.begin(), items_.end(), [&](const DownloadItem& i) { return matches(entry, i); }));
}

std::int64_t DownloadsController::totalSpeed() const {
    std::int64_t sum = 0;
    for (const auto& item : items_) {
        sum += item.speed;
    }
    return sum;
}

int DownloadsController::activeCount() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const DownloadItem& i) {
        return i.status == DownloadStatus::downloading;
    }));
}

std::optional<QDateTime> DownloadsController::nextScheduledRun(const QDateTime& now) const {
    if (!settings_.schedule.enabled) {
        return std::nullopt;
    }
    return nextScheduledStart(settings_.schedule.start_minute, settings_.schedule.days, now);
}

bool DownloadsController::canPause() const {
    const auto selected = selectedItems();
    return std::any_of(selected.begin(), selected.end(), &isPausable);
}

bool DownloadsController::canResume() const {
    const auto selected = selectedItems();
    return std::any_of(selected.begin(), selected.end(), &isResumable);
}

bool DownloadsController::isPausable(const DownloadItem& item) {
    return item.status == DownloadStatus::downloading || item.status == DownloadStatus::queued ||
           (item.status == DownloadStatus::failed && item.retry_at.has_value());
}

bool DownloadsController::isResumable(const DownloadItem& item) {
    return item.status == DownloadStatus::paused || item.status == DownloadStatus::failed ||
           item.status == DownloadStatus::scheduled;
}

bool DownloadsController::isSchedulable(const DownloadItem& item) {
    return item.status == DownloadStatus::paused || item.status == DownloadStatus::failed ||
           item.status == DownloadStatus::queued;
}

bool DownloadsController::isIdle(const DownloadItem& item) {
    return item.status != DownloadStatus::downloading && item.status != DownloadStatus::queued &&
           !item.converting;
}

double DownloadsController::progressOf(const DownloadItem& item) {
    if (item.status == DownloadStatus::completed) {
        return 1.0;
    }
    return fraction(item).value_or(0.0);
}

// ---- view and selection ------------------------------------------------------------------------

void DownloadsController::setView(SidebarEntry entry) {
    view_ = entry;
    selection_.clear();
    emit changed();
}

void DownloadsController::setQuery(const QString& text) {
    query_ = text;
    emit changed();
}

void DownloadsController::sortBy(SortKey key) {
    if (key == sortKey_) {
        sortAscending_ = !sortAscending_;
    } else {
        sortKey_ = key;
        sortAscending_ = key == SortKey::name;
    }
    emit changed();
}

void DownloadsController::select(std::int64_t id, bool additive) {
    if (additive) {
        if (selection_.contains(id)) {
            selection_.remove(id);
        } else {
            selection_.insert(id);
        }
    } else {
        selection_ = {id};
    }
    emit changed();
}

void DownloadsController::selectAllVisible() {
    selection_.clear();
    for (const auto& item : visible()) {
        selection_.insert(item.id);
    }
    emit changed();
}

// ---- actions -----------------------------------------------------------------------------------

void DownloadsController::showError(const ApiError& error) {
    if (showMessage_) {
        showMessage_(errorText(error));
    }
}

bool DownloadsController::guard(const ApiResult<void>& result) {
    if (!result) {
        showError(result.error());
        return false;
    }
    return true;
}

void DownloadsController::remove(const DownloadItem& item, bool deleteFiles) {
    guard(api::removeDownload(item.id, deleteFiles));
    selection_.remove(item.id);
    emit changed();
}

bool DownloadsController::setUrl(const DownloadItem& item, const QString& url) {
    return guard(api::setDownloadUrl(item.id, url));
}

bool DownloadsController::rename(const DownloadItem& item, const QString& name) {
    return guard(api::renameDownload(item.id, name));
}

bool DownloadsController::restart(const DownloadItem& item) {
    return guard(api::restartDownload(item.id));
}

void DownloadsController::toggle(const DownloadItem& item) {
    switch (item.status) {
        case DownloadStatus::downloading:
        case DownloadStatus::queued:
            guard(api::pauseDownload(item.id));
            return;
        case DownloadStatus::failed:
            // A pending automatic retry counts as running.
            guard(item.retry_at ? api::pauseDownload(item.id) : api::resumeDownload(item.id));
            return;
        case DownloadStatus::paused:
        case DownloadStatus::scheduled:
            guard(api::resumeDownload(item.id));
            return;
        case DownloadStatus::completed:
            return;
    }
}

void DownloadsController::pauseSelected() {
    for (const auto& item : selectedItems()) {
        if (isPausable(item)) {
            guard(api::pauseDownload(item.id));
        }
    }
}

void DownloadsController::resumeSelected() {
    for (const auto& item : selectedItems()) {
        if (isResumable(item)) {
            guard(api::resumeDownload(item.id));
        }
    }
}

void DownloadsController::setSpeedLimit(const std::vector<DownloadItem>& items,
                                        std::int64_t bytesPerSecond) {
    for (const auto& item : items) {
        guard(api::setSpeedLimit(item.id, bytesPerSecond));
    }
}

void DownloadsController::setScheduled(const std::vector<DownloadItem>& items, bool scheduled) {
    for (const auto& item : items) {
        guard(api::setScheduled(item.id, scheduled));
    }
}

QFuture<void> DownloadsController::move(const std::vector<DownloadItem>& items,
                                        const QString& folder) {
    auto job = std::make_shared<MoveJob>();
    job->folder = folder;
    for (const auto& item : items) {
        if (isIdle(item)) {
            job->ids.push_back(item.id);
        }
    }
    job->done.start();
    QFuture<void> finished = job->done.future();
    moveNext(job);
    return finished;
}

void DownloadsController::moveNext(std::shared_ptr<MoveJob> job) {
    if (job->next >= job->ids.size()) {
        job->done.finish();
        return;
    }
    const std::int64_t id = job->ids[job->next++];
    // Delivered through the application object: a continuation whose context object is gone
    // aborts this Qt version, and the controller may go before the engine answers.
    QPointer<DownloadsController> self(this);
    api::moveDownload(id, job->folder)
        .then(QCoreApplication::instance(), [self, job](ApiResult<void> moved) {
            if (!self) {
                job->done.finish();
                return;
            }
            self->guard(moved);
            self->moveNext(job);
        });
}

void DownloadsController::clearCompleted() {
    // A copy: the list may not change under the loop, but each removal is on its own.
    const std::vector<DownloadItem> snapshot = items_;
    for (const auto& item : snapshot) {
        if (item.status == DownloadStatus::completed) {
            guard(api::removeDownload(item.id, false));
            selection_.remove(item.id);
        }
    }
    emit changed();
}

int DownloadsController::addMany(const QStringList& urls, StartMode mode,
                                 const std::optional<QString>& saveDir) {
    int added = 0;
    for (const QString& url : urls) {
        auto id = api::addDownload(url, std::nullopt, saveDir, mode, DownloadKind::file, {});
        if (id) {
            ++added;
        } else {
            showError(id.error());
        }
    }
    return added;
}

void DownloadsController::downloadUpdate() {
    if (!update_ || !update_->download_url) {
        return;
    }
    auto id = api::addDownload(qstr(*update_->download_url), std::nullopt, std::nullopt,
                               StartMode::now, DownloadKind::file, {});
    if (!id) {
        showError(id.error());
    }
}

// ---- settings, schedule and update -------------------------------------------------------------

std::optional<QString> DownloadsController::updateSettings(const Settings& settings) {
    auto updated = api::updateSettings(settings);
    std::optional<QString> failure;
    if (!updated) {
        failure = errorText(updated.error());
    }
    // The engine stores normalised values: show what it kept, after success and failure alike.
    auto stored = api::getSettings();
    if (stored) {
        settings_ = std::move(*stored);
    } else if (!failure) {
        failure = errorText(stored.error());
    }
    emit changed();
    return failure;
}

void DownloadsController::setGlobalLimit(bool enabled, std::optional<std::int64_t> bytesPerSecond) {
    auto failure = updateSettings(copyWith(
        settings_,
        {.limitSpeed = enabled, .speedLimit = bytesPerSecond.value_or(settings_.speed_limit)}));
    if (failure && showMessage_) {
        showMessage_(*failure);
    }
}

void DownloadsController::updateSchedule(const Schedule& schedule) {
    auto failure = updateSettings(copyWith(settings_, {.schedule = schedule}));
    if (failure && showMessage_) {
        showMessage_(*failure);
    }
}

bool DownloadsController::startScheduleNow() {
    return guard(api::startScheduleNow());
}

void DownloadsController::setWhenDone(PowerAction action) {
    guard(api::setWhenDone(action));
    // Shown as requested even after a failure, until the next list re-reads the engine's value.
    whenDone_ = action;
    emit changed();
}

QFuture<UpdateCheckOutcome> DownloadsController::checkForUpdates(bool quiet) {
    QPointer<DownloadsController> self(this);
    return api::checkForUpdate().then(
        QCoreApplication::instance(), [self, quiet](ApiResult<std::optional<UpdateInfo>> checked) {
            if (!self) {
                return UpdateCheckOutcome{UpdateCheck::failed, std::nullopt};
            }
            if (!checked) {
                if (!quiet && self->showMessage_) {
                    self->showMessage_(QStringLiteral("Could not check for updates: ") +
                                       errorText(checked.error()));
                }
                return UpdateCheckOutcome{UpdateCheck::failed, std::nullopt};
            }
            self->update_ = *checked;
            emit self->changed();
            return UpdateCheckOutcome{
                self->update_ ? UpdateCheck::available : UpdateCheck::upToDate, self->update_};
        });
}

void DownloadsController::onUpdate(std::vector<DownloadItem> list) {
    // For the scale benchmark (bench/ui-scale), which divides the UI thread's time by the lists.
    static const bool traceLists = qEnvironmentVariableIsSet("QUILLMAR_TRACE_LISTS");
    if (traceLists) {
        std::fprintf(stderr, "quillmar: list of %zu downloads\n", list.size());
    }
    std::unordered_map<std::int64_t, DownloadStatus> previous;
    for (const auto& item : items_) {
        previous.emplace(item.id, item.status);
    }
    for (const auto& item : list) {
        auto before = previous.find(item.id);
        if (before != previous.end() && before->second != DownloadStatus::completed &&
            item.status == DownloadStatus::completed && onCompleted) {
            onCompleted(item);
        }
    }
    items_ = std::move(list);
    // The engine arms and disarms the action by itself; the UI follows.
    if (auto whenDone = api::getWhenDone()) {
        whenDone_ = *whenDone;
    } else {
        reportUncaught(whenDone.error());
    }
    QSet<std::int64_t> present;
    for (const auto& item : items_) {
        present.insert(item.id);
    }
    selection_.intersect(present);
    emit changed();
}

}  // namespace quillmar::ui
