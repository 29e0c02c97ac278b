#pragma once
// DownloadsController: the UI's one mirror of the engine and the one object through which the
// screens read state and act. It keeps the last download list and settings the engine sent, the
// armed when-done action, the update found by the last check and the browser registration, and
// beside them the list's view, search text, sort and selection. Every action goes to the engine
// through the API wrappers; each engine error of an action is shown through `showMessage` (its
// first line) and the action goes on. `changed` is emitted after each change of state.
// UI thread only.

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/api/api_error.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/controller/download_index.hpp"
#include "app/src/controller/settings_changes.hpp"

namespace quillmar::ui {

// The outcome of an update check: a newer version, none, or a failed check (whose message the
// controller has shown unless the check was quiet).
enum class UpdateCheck { available, upToDate, failed };

struct UpdateCheckOutcome {
    UpdateCheck result = UpdateCheck::failed;
    std::optional<UpdateInfo> update;
    // Why a failed check failed, as the message bar tells it.
    QString failure = {};
};

class DownloadsController : public QObject {
    Q_OBJECT

  public:
    using ShowMessage = std::function<void(const QString& text)>;
    using OnCompleted = std::function<void(const DownloadItem& item)>;

    explicit DownloadsController(ShowMessage showMessage, QObject* parent = nullptr);
    ~DownloadsController() override;

    // Reads the settings, the when-done action and the list, then follows the engine's list.
    // Errors of the three reads reach the caller.
    ApiResult<void> start();
    // Stops following the engine's list.
    void dispose();

    // Set from outside: run for each download that turns completed; the browser registration.
    OnCompleted onCompleted;
    std::optional<BrowserIntegration> browser;

    SortKey sortKey() const { return sortKey_; }
    bool sortAscending() const { return sortAscending_; }
    const std::optional<UpdateInfo>& update() const { return update_; }
    const std::vector<DownloadItem>& items() const { return items_; }
    const QSet<std::int64_t>& selection() const { return selection_; }
    SidebarEntry view() const { return view_; }
    const QString& query() const { return query_; }
    // Valid once start() has succeeded.
    const Settings& settings() const { return settings_; }
    PowerAction whenDone() const { return whenDone_; }

    // ---- derived values (no engine call) -----------------------------------------------------
    // Kept between changes and updated for what changed, so that reading them costs little
    // however long the list is (a copy of the visible list still costs its length).
    std::vector<DownloadItem> visible() const;
    std::vector<DownloadItem> selectedItems() const;
    int countFor(SidebarEntry entry) const;
    std::int64_t totalSpeed() const;
    int activeCount() const;
    // Number of items whose status is queued.
    int queuedCount() const;
    // Bytes still to come of the downloading items whose total is known.
    std::int64_t remainingBytes() const;
    // Bytes of the items completed at or after `sinceMs` (milliseconds since the epoch); a
    // moment asked for again with later lists costs nothing more.
    std::int64_t finishedBytesSince(std::int64_t sinceMs) const;
    std::optional<QDateTime> nextScheduledRun(
        const QDateTime& now = QDateTime::currentDateTime()) const;
    bool canPause() const;
    bool canResume() const;
    // The work on this download's files under way from here (a rename, a move), if any: its row
    // shows it, and its files take no other change until it ends.
    std::optional<FileWork> fileWork(std::int64_t id) const;

    // ---- the list without copies, for views that build only what is on screen ---------------
    // What these return stays valid until the controller next changes.

    // The download with this id, or null.
    const DownloadItem* find(std::int64_t id) const;
    // The visible list as positions in items(), in display order.
    const std::vector<std::size_t>& visibleIndexes() const;
    // Grows whenever the members or the order of the visible list may have changed (a list, the
    // view, the search, the sort); while it stays, visibleIndexes() stays the same.
    std::uint64_t visibleVersion() const { return index_.visibleVersion(); }
    int visibleCount() const;
    // Row `row` (0 <= row < visibleCount()) of the visible list.
    const DownloadItem& visibleAt(int row) const;
    // What the last pushed list changed; its serial grows by one with each list, so a view that
    // saw the one before may update only the changed rows.
    const ListChange& lastChange() const { return lastChange_; }
    // Whether a download with exactly this link is in the list.
    bool isListed(const QString& url) const;

    static bool isPausable(const DownloadItem& item);
    static bool isResumable(const DownloadItem& item);
    static bool isSchedulable(const DownloadItem& item);
    static bool isIdle(const DownloadItem& item);
    // 1.0 when completed, else the fraction, 0.0 when unknown.
    static double progressOf(const DownloadItem& item);

    // ---- view and selection (each notifies once) ---------------------------------------------
    void setView(SidebarEntry entry);
    void setQuery(const QString& text);
    void sortBy(SortKey key);
    void select(std::int64_t id, bool additive = false);
    // The selection becomes these downloads (those in the list): a range a list view chose.
    void setSelection(const QSet<std::int64_t>& ids);
    void selectAllVisible();

    // ---- actions on downloads ----------------------------------------------------------------
    void remove(const DownloadItem& item, bool deleteFiles);
    // Removes them all in one engine call, which works off the UI's thread (deleting files can
    // take long); the ids leave the selection at once and the listeners are notified. The
    // future completes when the engine has removed them (a refusal is shown).
    QFuture<void> removeMany(const std::vector<DownloadItem>& items, bool deleteFiles);
    bool setUrl(const DownloadItem& item, const QString& url);
    // Renames off the window's thread (the engine renames the files, which waits as long as
    // their disk does); the row shows it meanwhile and a refusal is shown. The future gives
    // whether the engine renamed it; refused at once while other work on its files is under way.
    QFuture<bool> rename(const DownloadItem& item, const QString& name);
    bool restart(const DownloadItem& item);
    void toggle(const DownloadItem& item);
    // The pausable (resumable) ones of the selection, in one engine call each: the engine
    // changes them as one, and a pause starts no download it is about to pause.
    void pauseSelected();
    void resumeSelected();
    void setSpeedLimit(const std::vector<DownloadItem>& items, std::int64_t bytesPerSecond);
    void setScheduled(const std::vector<DownloadItem>& items, bool scheduled);
    // Moves the idle ones among `items`, one after the other; completes after the last.
    QFuture<void> move(const std::vector<DownloadItem>& items, const QString& folder);
    // Removes the completed downloads (their files stay) as removeMany does.
    QFuture<void> clearCompleted();
    // Adds each link as a file download, all in one engine call off the window's thread (the
    // engine looks for free names in the folder, which waits as long as its disk does); shows
    // the error of each link the engine refused. The future gives how many were added.
    QFuture<int> addMany(const QStringList& urls, StartMode mode,
                         const std::optional<QString>& saveDir);
    // Adds the found update's download, off the window's thread as addMany.
    void downloadUpdate();

    // ---- settings, schedule and update -------------------------------------------------------
    // What a settings change reports once the engine has it: the error text of a failure and
    // the setting the engine refused, by its field name ("download_dir", "proxy"), if any.
    using SettingsSaved =
        std::function<void(std::optional<QString> failure, std::optional<QString> refused)>;
    // Stores the fields `changes` sets, laid onto the settings the engine holds when they are
    // sent, off the window's thread (a new download folder is made and looked at, which waits as
    // long as its disk does). settings() shows them at once; a change made meanwhile is not
    // undone by this one ending later. `done` runs on the window's thread. Returns the change's
    // number, for withdrawSettings.
    std::uint64_t changeSettings(const SettingsChanges& changes, SettingsSaved done = {});
    // Takes back a change that is still under way: its `done` is not called, and what it stores
    // when it ends is set back to what it was (each field only unless changed again since).
    void withdrawSettings(std::uint64_t change);
    // Whether settings changes are still under way.
    bool settingsChanging() const { return !settingsWrites_.empty(); }
    // Sends the whole record on the calling thread, then re-reads what the engine stored (it
    // normalises) and notifies; returns the error text of a failure, shows nothing itself.
    // Waits for the disk of a new download folder: the window changes settings through
    // changeSettings instead.
    std::optional<QString> updateSettings(const Settings& settings,
                                          std::optional<QString>* refused = nullptr);
    void setGlobalLimit(bool enabled, std::optional<std::int64_t> bytesPerSecond = std::nullopt);
    // Stores the schedule (as changeSettings); `then`, when given, runs once the engine has it,
    // stored or refused.
    void updateSchedule(const Schedule& schedule, std::function<void()> then = {});
    bool startScheduleNow();
    void setWhenDone(PowerAction action);
    QFuture<UpdateCheckOutcome> checkForUpdates(bool quiet = true);

    // Takes one list pushed by the engine: completion callbacks, the list, the when-done action
    // read back, the selection pruned, one notification.
    void onUpdate(std::vector<DownloadItem> list);

  signals:
    void changed();

  private:
    // Runs one engine call; on failure shows its error text. True when it succeeded.
    bool guard(const ApiResult<void>& result);
    void showError(const ApiError& error);
    // The visible list's rule follows the view, the search text and the sort.
    void applyRule();
    QFuture<void> removeIds(std::vector<std::int64_t> ids, bool deleteFiles);
    struct MoveJob;
    void moveNext(std::shared_ptr<MoveJob> job);
    // Shows why and returns true while work on the item's files is under way.
    bool refuseWhileBusy(const DownloadItem& item);
    // Notes (or, with nothing, ends) work on a download's files and notifies.
    void setFileWork(std::int64_t id, std::optional<FileWork> work);
    struct SettingsWrite;
    struct SettingsWritten;
    void sendSettings(std::uint64_t change, const SettingsChanges& changes);
    void settingsWritten(std::uint64_t change, SettingsWritten written);
    // The fields whose wanted value the change set last.
    SettingsFields wantedFrom(std::uint64_t change) const;
    void forget(SettingsFields fields);
    // settings_ = what the engine last said, with the values still wanted laid over it.
    void showSettings();

    ShowMessage showMessage_;
    SortKey sortKey_ = SortKey::added;
    bool sortAscending_ = false;
    std::optional<UpdateInfo> update_;
    std::vector<DownloadItem> items_;
    Subscription subscription_;
    QSet<std::int64_t> selection_;
    SidebarEntry view_ = SidebarEntry::all;
    QString query_;
    // As shown: stored_ with wanted_ laid over it.
    Settings settings_;
    // As the engine last said.
    Settings stored_;
    // The settings changes under way, by number.
    std::map<std::uint64_t, SettingsWrite> settingsWrites_;
    std::uint64_t lastSettingsWrite_ = 0;
    // What the person set (or took back) while changes are under way, and which change set each
    // field last: a change under way may store an older value of a field it did not change.
    SettingsChanges wanted_;
    std::array<std::uint64_t, settingsFieldCount> wantedFrom_{};
    PowerAction whenDone_ = PowerAction::nothing;
    DownloadIndex index_;
    ListChange lastChange_;
    QHash<std::int64_t, FileWork> fileWork_;
};

}  // namespace quillmar::ui
