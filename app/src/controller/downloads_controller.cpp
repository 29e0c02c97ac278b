/*
 * Holds the download list pushed by the engine and everything the window reads from it, and turns
 * user actions into engine calls. start loads settings, the when-done action and the first list,
 * then listens to the list stream. Each pushed list goes through onUpdate, which diffs it with the
 * index, reports newly completed downloads, hands the diff to the index and prunes the selection.
 * Engine calls that may wait on a disk run through offThread or through future continuations
 * delivered on the application object and guarded by QPointer. fileWork_ allows one rename or move
 * per download at a time, and settings changes show at once through the wanted_ overlay while
 * their writes are under way.
 */
#include "app/src/controller/downloads_controller.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/src/api/engine_calls.hpp"
#include "app/src/api/off_thread.hpp"
#include "app/src/format/format.hpp"

namespace quillmar::ui {

namespace {

// Ids in the order of the given items.
std::vector<std::int64_t> idsOf(const std::vector<DownloadItem>& items) {
    std::vector<std::int64_t> ids;
    ids.reserve(items.size());
    for (const DownloadItem& item : items) {
        ids.push_back(item.id);
    }
    return ids;
}

}  // namespace

// State of one chain of moves: the ids to move, the index of the next one, the target folder, and
// the promise finished once the last move ends or the controller is gone.
struct DownloadsController::MoveJob {
    std::vector<std::int64_t> ids;
    std::size_t next = 0;
    QString folder;
    QPromise<void> done;
};

DownloadsController::DownloadsController(ShowMessage showMessage, QObject* parent)
    : QObject(parent), showMessage_(std::move(showMessage)) {}

// Cancels the list subscription so no list reaches a destroyed controller.
DownloadsController::~DownloadsController() {
    dispose();
}

// Each step returns the engine's error and stops before the next, so the subscription is made only
// once settings, the when-done action and the first list are all in place. The first list goes
// through reset rather than a diff, so nothing in it is reported as completed.
ApiResult<void> DownloadsController::start() {
    auto settings = api::getSettings();
    if (!settings) {
        return std::unexpected(settings.error());
    }
    stored_ = std::move(*settings);
    showSettings();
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
    index_.reset(items_);
    // The serial keeps counting from any earlier value, and idsChanged is true because the whole
    // list is new.
    lastChange_ = ListChange{lastChange_.serial + 1, true, {}};
    subscription_ = api::watchDownloads().listen(
        this, [this](std::vector<DownloadItem>&& list) { onUpdate(std::move(list)); },
        // Errors on the list stream are not the controller's to handle.
        [](const ApiError& error) { reportUncaught(error); });
    return {};
}

void DownloadsController::dispose() {
    subscription_.cancel();
}

// ---- derived values ----------------------------------------------------------------------------

std::vector<DownloadItem> DownloadsController::visible() const {
    // Copies the visible rows in display order; visibleIndexes gives the same rows without the
    // copy.
    std::vector<DownloadItem> shown;
    const auto& rows = visibleIndexes();
    shown.reserve(rows.size());
    for (std::size_t at : rows) {
        shown.push_back(items_[at]);
    }
    return shown;
}

const std::vector<std::size_t>& DownloadsController::visibleIndexes() const {
    return index_.visible(items_);
}

int DownloadsController::visibleCount() const {
    return static_cast<int>(visibleIndexes().size());
}

// row must lie between 0 and visibleCount() - 1; it is not range-checked.
const DownloadItem& DownloadsController::visibleAt(int row) const {
    return items_[visibleIndexes()[static_cast<std::size_t>(row)]];
}

// Returns a pointer into items_, valid only until the next list replaces it.
const DownloadItem* DownloadsController::find(std::int64_t id) const {
    const auto at = index_.positionOf(items_, id);
    return at ? &items_[*at] : nullptr;
}

// Exact match on the UTF-8 link as stored in the items; no normalisation is applied.
bool DownloadsController::isListed(const QString& url) const {
    return index_.hasUrl(items_, utf8(url));
}

std::vector<DownloadItem> DownloadsController::selectedItems() const {
    std::vector<std::size_t> positions;
    positions.reserve(static_cast<std::size_t>(selection_.size()));
    // Ids no longer in the list are skipped.
    for (std::int64_t id : selection_) {
        if (auto at = index_.positionOf(items_, id)) {
            positions.push_back(*at);
        }
    }
    // In the order of the list.
    std::sort(positions.begin(), positions.end());
    std::vector<DownloadItem> selected;
    selected.reserve(positions.size());
    for (std::size_t at : positions) {
        selected.push_back(items_[at]);
    }
    return selected;
}

int DownloadsController::countFor(SidebarEntry entry) const {
    return index_.count(entry);
}

std::int64_t DownloadsController::totalSpeed() const {
    return index_.speed();
}

int DownloadsController::activeCount() const {
    return index_.downloading();
}

int DownloadsController::queuedCount() const {
    return index_.queued();
}

std::int64_t DownloadsController::remainingBytes() const {
    return index_.remaining();
}

std::int64_t DownloadsController::finishedBytesSince(std::int64_t sinceMs) const {
    return index_.finishedSince(items_, sinceMs);
}

// nullopt while the schedule is disabled; otherwise the next start after now, from the shown
// settings, which include changes still being written.
std::optional<QDateTime> DownloadsController::nextScheduledRun(const QDateTime& now) const {
    if (!settings_.schedule.enabled) {
        return std::nullopt;
    }
    return nextScheduledStart(settings_.schedule.start_minute, settings_.schedule.days, now);
}

// True when at least one selected download can be paused; ids missing from the list are ignored.
bool DownloadsController::canPause() const {
    return std::any_of(selection_.begin(), selection_.end(), [this](std::int64_t id) {
        const DownloadItem* item = find(id);
        return item != nullptr && isPausable(*item);
    });
}

bool DownloadsController::canResume() const {
    return std::any_of(selection_.begin(), selection_.end(), [this](std::int64_t id) {
        const DownloadItem* item = find(id);
        return item != nullptr && isResumable(*item);
    });
}

// A failed download with a pending retry counts as running, as toggle treats it too.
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

// Idle also requires that no conversion is under way; move takes only idle items.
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

void DownloadsController::applyRule() {
    // The query is trimmed and lower-cased here, as the rule expects; setRule ignores a rule equal
    // to the current one.
    index_.setRule({view_, query_.trimmed().toLower(), sortKey_, sortAscending_});
}

void DownloadsController::setView(SidebarEntry entry) {
    view_ = entry;
    applyRule();
    // The selection is cleared because selected rows may not belong to the new view.
    selection_.clear();
    emit changed();
}

void DownloadsController::setQuery(const QString& text) {
    query_ = text;
    applyRule();
    emit changed();
}

// Choosing the current key flips the direction; a new key starts ascending only for name,
// descending for the others.
void DownloadsController::sortBy(SortKey key) {
    if (key == sortKey_) {
        sortAscending_ = !sortAscending_;
    } else {
        sortKey_ = key;
        sortAscending_ = key == SortKey::name;
    }
    applyRule();
    emit changed();
}

// additive toggles one id in or out; otherwise the selection becomes that id alone.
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

void DownloadsController::setSelection(const QSet<std::int64_t>& ids) {
    selection_.clear();
    for (std::int64_t id : ids) {
        // Ids not in the current list are dropped.
        if (find(id) != nullptr) {
            selection_.insert(id);
        }
    }
    emit changed();
}

void DownloadsController::selectAllVisible() {
    selection_.clear();
    const auto& rows = visibleIndexes();
    selection_.reserve(static_cast<qsizetype>(rows.size()));
    for (std::size_t at : rows) {
        selection_.insert(items_[at].id);
    }
    emit changed();
}

// ---- actions -----------------------------------------------------------------------------------

void DownloadsController::showError(const ApiError& error) {
    // Without a message callback, errors are dropped without a message.
    if (showMessage_) {
        showMessage_(errorText(error));
    }
}

// Shows the error and returns false on failure, so callers can report and branch in one call.
bool DownloadsController::guard(const ApiResult<void>& result) {
    if (!result) {
        showError(result.error());
        return false;
    }
    return true;
}

// The selection loses the id even when the engine refused the removal; the row itself goes only
// with the next list.
void DownloadsController::remove(const DownloadItem& item, bool deleteFiles) {
    guard(api::removeDownload(item.id, deleteFiles));
    selection_.remove(item.id);
    emit changed();
}

QFuture<void> DownloadsController::removeMany(const std::vector<DownloadItem>& items,
                                              bool deleteFiles) {
    return removeIds(idsOf(items), deleteFiles);
}

// The selection loses the ids and changed is emitted before the engine is called, so the window
// stops offering actions on rows being removed. An empty id list returns a ready future without an
// engine call.
QFuture<void> DownloadsController::removeIds(std::vector<std::int64_t> ids, bool deleteFiles) {
    for (std::int64_t id : ids) {
        selection_.remove(id);
    }
    emit changed();
    if (ids.empty()) {
        return QtFuture::makeReadyFuture();
    }
    // The rows vanish when the engine's next list arrives; until then the person learns that
    // the removal is under way.
    constexpr std::size_t worthSaying = 100;
    if (ids.size() >= worthSaying && showMessage_) {
        showMessage_(QStringLiteral("Removing %1 downloads…").arg(ids.size()));
    }
    // Delivered through the application object, as for moves: the controller may go first.
    QPointer<DownloadsController> self(this);
    // The returned future completes after guard has shown any error, or without a message when the
    // controller is gone.
    return api::removeDownloads(ids, deleteFiles)
        .then(QCoreApplication::instance(), [self](ApiResult<void> removed) {
            if (self) {
                self->guard(removed);
            }
        });
}

bool DownloadsController::setUrl(const DownloadItem& item, const QString& url) {
    return guard(api::setDownloadUrl(item.id, url));
}

// Resolves to false without calling the engine when a rename or move of this download is already
// under way; otherwise to whether the engine accepted the new name. The download stays marked as
// renaming until the result arrives.
QFuture<bool> DownloadsController::rename(const DownloadItem& item, const QString& name) {
    const std::int64_t id = item.id;
    if (refuseWhileBusy(item)) {
        return QtFuture::makeReadyFuture(false);
    }
    setFileWork(id, FileWork::renaming);
    // Shared with the result callback, so the promise outlives this call.
    auto renamed = std::make_shared<QPromise<bool>>();
    renamed->start();
    QFuture<bool> future = renamed->future();
    // The engine renames and flushes on the calling thread: on a disk that stopped answering
    // that waits, and the window must not.
    offThread<ApiResult<void>>(
        this, [id, name] { return api::renameDownload(id, name); },
        [this, id, renamed](ApiResult<void> result) {
            setFileWork(id, std::nullopt);
            renamed->addResult(guard(result));
            renamed->finish();
        });
    return future;
}

// Returns true, and tells the person why, when a rename or move of this download is running;
// callers then skip it.
bool DownloadsController::refuseWhileBusy(const DownloadItem& item) {
    const auto work = fileWork(item.id);
    if (!work) {
        return false;
    }
    if (showMessage_) {
        showMessage_(QStringLiteral("The files of \"%1\" are being %2; try again when that ends")
                         .arg(qstr(item.file_name), *work == FileWork::renaming
                                                        ? QStringLiteral("renamed")
                                                        : QStringLiteral("moved")));
    }
    return true;
}

std::optional<FileWork> DownloadsController::fileWork(std::int64_t id) const {
    const auto at = fileWork_.constFind(id);
    if (at == fileWork_.cend()) {
        return std::nullopt;
    }
    return *at;
}

// Each change emits changed, so the window can show or clear the busy state.
void DownloadsController::setFileWork(std::int64_t id, std::optional<FileWork> work) {
    if (work) {
        fileWork_.insert(id, *work);
    } else {
        fileWork_.remove(id);
    }
    emit changed();
}

bool DownloadsController::restart(const DownloadItem& item) {
    return guard(api::restartDownload(item.id));
}

// Completed downloads have nothing to toggle; the other statuses map to pause or resume.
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

// Only selected downloads that can be paused are sent, in list order, in one engine call; nothing
// is sent when none qualifies.
void DownloadsController::pauseSelected() {
    std::vector<std::int64_t> ids;
    for (const auto& item : selectedItems()) {
        if (isPausable(item)) {
            ids.push_back(item.id);
        }
    }
    if (!ids.empty()) {
        guard(api::pauseDownloads(ids));
    }
}

void DownloadsController::resumeSelected() {
    std::vector<std::int64_t> ids;
    for (const auto& item : selectedItems()) {
        if (isResumable(item)) {
            ids.push_back(item.id);
        }
    }
    if (!ids.empty()) {
        guard(api::resumeDownloads(ids));
    }
}

void DownloadsController::setSpeedLimit(const std::vector<DownloadItem>& items,
                                        std::int64_t bytesPerSecond) {
    // One call, one transaction, however many are selected.
    if (!items.empty()) {
        guard(api::setSpeedLimits(idsOf(items), bytesPerSecond));
    }
}

void DownloadsController::setScheduled(const std::vector<DownloadItem>& items, bool scheduled) {
    if (!items.empty()) {
        guard(api::setScheduledDownloads(idsOf(items), scheduled));
    }
}

// Only idle downloads are taken. The moves then run one at a time, each started when the previous
// one ends, and the returned future finishes after the last.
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

// Busy downloads are skipped with a message; an id no longer found in the list is still sent to
// the engine.
void DownloadsController::moveNext(std::shared_ptr<MoveJob> job) {
    if (job->next >= job->ids.size()) {
        job->done.finish();
        return;
    }
    // next advances before the call, so the continuation picks up the following id.
    const std::int64_t id = job->ids[job->next++];
    if (const DownloadItem* item = find(id); item != nullptr && refuseWhileBusy(*item)) {
        moveNext(std::move(job));
        return;
    }
    // Delivered through the application object: a continuation whose context object is gone
    // aborts this Qt version, and the controller may go before the engine answers.
    QPointer<DownloadsController> self(this);
    // Marked before the call, so a rename of the same download is refused meanwhile.
    setFileWork(id, FileWork::moving);
    api::moveDownload(id, job->folder)
        .then(QCoreApplication::instance(), [self, job, id](ApiResult<void> moved) {
            // With the controller gone, the remaining ids are abandoned and the future finishes.
            if (!self) {
                job->done.finish();
                return;
            }
            self->setFileWork(id, std::nullopt);
            self->guard(moved);
            self->moveNext(job);
        });
}

// Removes every completed download in the whole list, not only the visible ones, and keeps their
// files.
QFuture<void> DownloadsController::clearCompleted() {
    std::vector<std::int64_t> completed;
    for (const auto& item : items_) {
        if (item.status == DownloadStatus::completed) {
            completed.push_back(item.id);
        }
    }
    return removeIds(std::move(completed), false);
}

// Resolves to the number of links the engine accepted: the link count minus the refused ones, each
// refusal shown as an error. Example: five links with two refusals show two messages and give 3. A
// failed call shows one error and gives 0, and an empty list gives 0 without a call.
QFuture<int> DownloadsController::addMany(const QStringList& urls, StartMode mode,
                                          const std::optional<QString>& saveDir) {
    if (urls.isEmpty()) {
        return QtFuture::makeReadyFuture(0);
    }
    std::vector<std::string> links;
    links.reserve(static_cast<std::size_t>(urls.size()));
    for (const QString& url : urls) {
        links.push_back(utf8(url));
    }
    auto added = std::make_shared<QPromise<int>>();
    added->start();
    QFuture<int> future = added->future();
    using Refused = ApiResult<std::vector<std::string>>;
    offThread<Refused>(
        this,
        [links = std::move(links), saveDir, mode] {
            return api::addDownloads(links, saveDir, mode, DownloadKind::file);
        },
        [this, added, count = urls.size()](Refused refused) {
            if (!refused) {
                showError(refused.error());
                added->addResult(0);
                added->finish();
                return;
            }
            for (const std::string& error : *refused) {
                showError(ApiError{.kind = ApiErrorKind::engine, .message = qstr(error)});
            }
            added->addResult(static_cast<int>(count - static_cast<qsizetype>(refused->size())));
            added->finish();
        });
    return future;
}

// Does nothing until an update with a download link is known; the update is added as a file
// download started now.
void DownloadsController::downloadUpdate() {
    if (!update_ || !update_->download_url) {
        return;
    }
    using Added = ApiResult<std::int64_t>;
    offThread<Added>(
        this,
        [link = qstr(*update_->download_url)] {
            return api::addDownload(link, std::nullopt, std::nullopt, StartMode::now,
                                    DownloadKind::file, {});
        },
        [this](Added id) {
            if (!id) {
                showError(id.error());
            }
        });
}

// ---- settings, schedule and update -------------------------------------------------------------

std::optional<QString> DownloadsController::updateSettings(const Settings& settings,
                                                           std::optional<QString>* refused) {
    // Synchronous write of a whole settings object; returns the error text or nullopt and, through
    // refused when given, the setting the engine rejected.
    auto updated = api::updateSettings(settings);
    std::optional<QString> failure;
    // refused is cleared first, so a success leaves it empty.
    if (refused != nullptr) {
        refused->reset();
    }
    if (!updated) {
        failure = errorText(updated.error());
        if (refused != nullptr) {
            *refused = updated.error().setting;
        }
    }
    // The engine stores normalised values: show what it kept, after success and failure alike.
    auto stored = api::getSettings();
    if (stored) {
        stored_ = std::move(*stored);
    } else if (!failure) {
        failure = errorText(stored.error());
    }
    showSettings();
    emit changed();
    return failure;
}

// One settings change whose write has not ended, keyed by its change number in settingsWrites_.
struct DownloadsController::SettingsWrite {
    SettingsChanges changes;
    // The settings as shown when the change was made: what a withdrawal sets back.
    Settings before;
    SettingsSaved done;
    bool withdrawn = false;
    // Another change was under way at some time while this one was: what the engine holds
    // after it is not this change alone.
    bool overlapped = false;
};

struct DownloadsController::SettingsWritten {
    ApiResult<void> updated;
    ApiResult<Settings> stored;
};

// What the window sees: the engine's stored values with every still-wanted field laid over them.
void DownloadsController::showSettings() {
    settings_ = copyWith(stored_, wanted_);
}

// Fields this change set last and that are still wanted; a later change to the same field takes
// ownership through wantedFrom_.
SettingsFields DownloadsController::wantedFrom(std::uint64_t change) const {
    SettingsFields fields;
    for (std::size_t at = 0; at < wantedFrom_.size(); ++at) {
        fields[at] = wantedFrom_[at] == change;
    }
    return fields & fieldsOf(wanted_);
}

// Drops the fields from the overlay and from the owner record; 0 marks a field owned by no change,
// since change numbers start at 1.
void DownloadsController::forget(SettingsFields fields) {
    wanted_ = without(wanted_, fields);
    for (std::size_t at = 0; at < wantedFrom_.size(); ++at) {
        if (fields[at]) {
            wantedFrom_[at] = 0;
        }
    }
}

// Shows the changes at once through wanted_, records this change as owner of each field it sets,
// and sends it. Every write still pending is marked overlapped, and so is the new one when any was
// pending, so none of them takes the engine's state as its own result.
std::uint64_t DownloadsController::changeSettings(const SettingsChanges& changes,
                                                  SettingsSaved done) {
    const std::uint64_t change = ++lastSettingsWrite_;
    for (auto& [number, write] : settingsWrites_) {
        write.overlapped = true;
    }
    settingsWrites_.emplace(change, SettingsWrite{.changes = changes,
                                                  .before = settings_,
                                                  .done = std::move(done),
                                                  .overlapped = settingsWrites_.size() > 0});
    wanted_ = laidOver(wanted_, changes);
    const SettingsFields set = fieldsOf(changes);
    for (std::size_t at = 0; at < wantedFrom_.size(); ++at) {
        if (set[at]) {
            wantedFrom_[at] = change;
        }
    }
    showSettings();
    emit changed();
    sendSettings(change, changes);
    return change;
}

void DownloadsController::sendSettings(std::uint64_t change, const SettingsChanges& changes) {
    // Laid onto what the engine holds as it goes, not onto the copy the window had: a change
    // made since by another path stays.
    offThread<SettingsWritten>(
        this,
        [changes] {
            // When the first read fails, its error becomes both the write's failure and the stored
            // result, and no write is made.
            auto base = api::getSettings();
            if (!base) {
                return SettingsWritten{std::unexpected(base.error()), base};
            }
            auto updated = api::updateSettings(copyWith(*base, changes));
            return SettingsWritten{std::move(updated), api::getSettings()};
        },
        [this, change](SettingsWritten written) { settingsWritten(change, std::move(written)); });
}

// Unknown or already finished changes are ignored; the done callback is dropped, so it never runs.
void DownloadsController::withdrawSettings(std::uint64_t change) {
    const auto at = settingsWrites_.find(change);
    if (at == settingsWrites_.end()) {
        return;
    }
    SettingsWrite& write = at->second;
    write.withdrawn = true;
    write.done = nullptr;
    // The engine call cannot be stopped once it waits on a disk: what it stores is set back
    // when it ends, field by field, unless a later change set the field again.
    wanted_ = laidOver(wanted_, valuesOf(write.before, wantedFrom(change)));
    showSettings();
    emit changed();
}

// A change already handled is ignored. Otherwise the engine's values, when read, become stored_,
// and how the write went decides what this change still owns in the overlay.
void DownloadsController::settingsWritten(std::uint64_t change, SettingsWritten written) {
    auto node = settingsWrites_.extract(change);
    if (node.empty()) {
        return;
    }
    SettingsWrite& write = node.mapped();
    std::optional<QString> failure;
    std::optional<QString> refused;
    if (written.stored) {
        stored_ = std::move(*written.stored);
    }
    const SettingsFields own = wantedFrom(change);
    if (!written.updated) {
        failure = errorText(written.updated.error());
        refused = written.updated.error().setting;
        // Refused: the engine kept what it had, which is what is shown now.
        forget(own);
    } else if (!write.withdrawn && !write.overlapped && written.stored) {
        // Alone, so what the engine holds now is this change as it stores it (normalised).
        wanted_ = laidOver(wanted_, valuesOf(stored_, own));
    } else if (!written.stored && !failure) {
        failure = errorText(written.stored.error());
    }
    if (settingsWrites_.empty()) {
        // Nothing else under way: a field the engine lost to a change that ended late (or that
        // a withdrawn change stored) is sent again, alone.
        const SettingsChanges lost = notHeldBy(wanted_, stored_);
        // Every field is forgotten, so the overlay empties unless lost goes out as a fresh change
        // without a callback. Example: a withdrawn limit change that the engine stored leaves the
        // old limit in wanted_, which differs from stored_ and is sent again.
        forget(SettingsFields().set());
        if (fieldsOf(lost).any()) {
            changeSettings(lost);
        }
    }
    showSettings();
    emit changed();
    // A withdrawn change never reports; the others report the failure and the refused setting,
    // both empty on success.
    if (!write.withdrawn && write.done) {
        write.done(std::move(failure), std::move(refused));
    }
}

// The callback only reports a failure, and only while the controller exists.
void DownloadsController::setGlobalLimit(bool enabled, std::optional<std::int64_t> bytesPerSecond) {
    QPointer<DownloadsController> self(this);
    changeSettings({.limitSpeed = enabled, .speedLimit = bytesPerSecond},
                   [self](std::optional<QString> failure, std::optional<QString>) {
                       if (self && failure && self->showMessage_) {
                           self->showMessage_(*failure);
                       }
                   });
}

// then runs when the write ends, even after a failure or when the controller is gone, but not when
// the change was withdrawn.
void DownloadsController::updateSchedule(const Schedule& schedule, std::function<void()> then) {
    QPointer<DownloadsController> self(this);
    changeSettings(
        {.schedule = schedule},
        [self, then = std::move(then)](std::optional<QString> failure, std::optional<QString>) {
            if (self && failure && self->showMessage_) {
                self->showMessage_(*failure);
            }
            if (then) {
                then();
            }
        });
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

// quiet suppresses the message, yet the outcome still carries the failure text. A found update is
// kept in update_ for downloadUpdate, and a check that finds none clears it.
QFuture<UpdateCheckOutcome> DownloadsController::checkForUpdates(bool quiet) {
    QPointer<DownloadsController> self(this);
    return api::checkForUpdate().then(
        QCoreApplication::instance(), [self, quiet](ApiResult<std::optional<UpdateInfo>> checked) {
            // The answer arrived after the controller was gone: reported as failed without text.
            if (!self) {
                return UpdateCheckOutcome{UpdateCheck::failed, std::nullopt};
            }
            if (!checked) {
                const QString failure =
                    QStringLiteral("Could not check for updates: ") + errorText(checked.error());
                if (!quiet && self->showMessage_) {
                    self->showMessage_(failure);
                }
                return UpdateCheckOutcome{UpdateCheck::failed, std::nullopt, failure};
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
    // The diff is taken against the old list before items_ is replaced, and the completion
    // callbacks receive items of the new list.
    const ListDiff diff = index_.diff(items_, list);
    if (onCompleted) {
        for (std::size_t at : diff.completed) {
            onCompleted(list[at]);
        }
    }
    // The old list goes when this returns, after the index has taken what it keeps of it.
    const std::vector<DownloadItem> previous = std::exchange(items_, std::move(list));
    index_.take(diff, previous, items_);
    // lastChange_ records this list: a new serial, whether ids changed, and the ids of the changed
    // rows in list order.
    lastChange_.serial += 1;
    lastChange_.idsChanged = !diff.sameIds;
    lastChange_.changed.clear();
    for (std::size_t at : diff.changed) {
        lastChange_.changed.push_back(items_[at].id);
    }
    // The engine arms and disarms the action by itself; the UI follows.
    if (auto whenDone = api::getWhenDone()) {
        whenDone_ = *whenDone;
    } else {
        reportUncaught(whenDone.error());
    }
    // A selected download that is gone, or that left the view (a paused one leaves "Active"),
    // leaves the selection: the details and the actions must not act on a row nobody sees.
    // Only the rows that changed can have left the view when the members stayed the same.
    const auto leftTheView = [this](std::int64_t id) {
        const DownloadItem* item = find(id);
        return item == nullptr || !matches(view_, *item);
    };
    std::vector<std::int64_t> gone;
    if (!diff.sameIds) {
        for (std::int64_t id : selection_) {
            if (leftTheView(id)) {
                gone.push_back(id);
            }
        }
    } else if (!selection_.isEmpty()) {
        for (std::int64_t id : lastChange_.changed) {
            if (selection_.contains(id) && leftTheView(id)) {
                gone.push_back(id);
            }
        }
    }
    // Ids are collected first and removed afterwards because the first loop iterates the selection
    // itself.
    for (std::int64_t id : gone) {
        selection_.remove(id);
    }
    // changed is emitted for every list, even one that changed nothing.
    emit changed();
}

}  // namespace quillmar::ui
