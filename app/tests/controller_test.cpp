// The downloads controller's own logic: the visible list, sorting, selection, the handling of
// pushed lists, and the item helpers. These parts call no engine (the one read of the when-done
// action per pushed list fails here, which the controller reports as uncaught and shrugs off).

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <random>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"

namespace quillmar::ui {
namespace {

// Builds the item's link from its name under one host and fixes its folder, so a query can match
// either the name or the link.
DownloadItem item(std::int64_t id, const char* name, DownloadStatus status,
                  std::optional<std::int64_t> total = std::nullopt, std::int64_t downloaded = 0,
                  Category category = Category::other) {
    DownloadItem i;
    i.id = id;
    i.file_name = name;
    i.url = std::string("https://example.com/") + name;
    i.save_dir = "/data";
    i.status = status;
    i.total = total;
    i.downloaded = downloaded;
    i.category = category;
    return i;
}

std::vector<std::int64_t> ids(const std::vector<DownloadItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) {
        out.push_back(i.id);
    }
    return out;
}

// Swallows the uncaught errors that each pushed list produces here, so these tests stay quiet.
void ignoreUncaught(const ApiError&) {}

class UiControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        // Five items in id order: two videos whose names differ only in case, a completed item
        // with no total, a failed one with a total of 0, and a paused and a downloading item at
        // half progress.
        controller.onUpdate({
            item(1, "beta.zip", DownloadStatus::completed, std::nullopt, 0, Category::compressed),
            item(2, "Alpha.mp4", DownloadStatus::downloading, 1000, 500, Category::video),
            item(3, "gamma.pdf", DownloadStatus::paused, 1000, 500, Category::documents),
            item(4, "delta.bin", DownloadStatus::failed, 0, 0),
            item(5, "ALPHA.mp4", DownloadStatus::queued, 2000, 0, Category::video),
        });
    }
    // Restores the default handler so the next test starts clean.
    void TearDown() override { setUncaughtErrorHandler(nullptr); }

    std::vector<QString> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
};

TEST_F(UiControllerTest, VisibleFiltersSearchesAndSorts) {
    // Default: by id, newest first.
    EXPECT_EQ(ids(controller.visible()), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));

    struct Case {
        const char* what;
        SidebarEntry view;
        const char* query;
        std::vector<SortKey> sorts;  // applied in order through sortBy
        std::vector<std::int64_t> expected;
    };
    // A worked trace by name, ascending: alpha (5 and 2 tie without case, so the larger id goes
    // first), beta 1, delta 4, gamma 3. By size, descending: 2000 (5), 1000 (3 before 2), 0 (4),
    // then unknown (1). A second sortBy on the same key flips only the direction; ties still go to
    // the larger id.
    const std::vector<Case> cases = {
        {"name A to Z, ties to the larger id",
         SidebarEntry::all,
         "",
         {SortKey::name},
         {5, 2, 1, 4, 3}},
        {"name Z to A, ties still to the larger id",
         SidebarEntry::all,
         "",
         {SortKey::name, SortKey::name},
         {3, 4, 1, 5, 2}},
        {"size starts descending, unknown last",
         SidebarEntry::all,
         "",
         {SortKey::size},
         {5, 3, 2, 4, 1}},
        {"size ascending, unknown first",
         SidebarEntry::all,
         "",
         {SortKey::size, SortKey::size},
         {1, 4, 3, 2, 5}},
        {"progress: completed without total is 1.0",
         SidebarEntry::all,
         "",
         {SortKey::progress},
         {1, 3, 2, 5, 4}},
        {"status descending", SidebarEntry::all, "", {SortKey::status}, {4, 1, 3, 2, 5}},
        {"blank query filters nothing", SidebarEntry::all, "   ", {}, {5, 4, 3, 2, 1}},
        {"query ignores case, in the name", SidebarEntry::all, " alpha ", {}, {5, 2}},
        {"query in the link", SidebarEntry::all, "EXAMPLE.COM/GAMMA", {}, {3}},
        {"active view", SidebarEntry::active, "", {}, {5, 2}},
        {"unfinished view", SidebarEntry::unfinished, "", {}, {5, 4, 3, 2}},
        {"category view with query", SidebarEntry::video, "alpha", {}, {5, 2}},
    };
    // A fresh controller per case, so sort toggles from one case don't carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadsController fresh([](const QString&) {});
        fresh.onUpdate(controller.items());
        fresh.setView(c.view);
        fresh.setQuery(QString::fromUtf8(c.query));
        for (SortKey key : c.sorts) {
            fresh.sortBy(key);
        }
        EXPECT_EQ(ids(fresh.visible()), c.expected);
    }
    // The list itself keeps the engine's order.
    EXPECT_EQ(ids(controller.items()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(UiControllerTest, SelectionAndCounts) {
    QSignalSpy changed(&controller, &DownloadsController::changed);
    controller.select(2);
    controller.select(3, true);
    controller.select(2, true);  // leaves
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    controller.select(5);
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
    controller.setQuery(QStringLiteral("x"));  // keeps the selection
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{5}));
    controller.setQuery({});
    controller.setView(SidebarEntry::video);  // clears it
    EXPECT_TRUE(controller.selection().isEmpty());
    controller.selectAllVisible();
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{2, 5}));
    // Each call above signals once, including both setQuery calls and the selecting click on an id
    // already chosen: eight calls, eight signals.
    EXPECT_EQ(changed.count(), 8);

    // The selection holds a downloading and a queued item: pausing is possible, resuming isn't.
    EXPECT_TRUE(controller.canPause());
    EXPECT_FALSE(controller.canResume());
    EXPECT_EQ(ids(controller.selectedItems()), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(controller.countFor(SidebarEntry::all), 5);
    EXPECT_EQ(controller.countFor(SidebarEntry::unfinished), 4);
    EXPECT_EQ(controller.countFor(SidebarEntry::video), 2);
    // Only item 2 is downloading; the queued item is not counted as active.
    EXPECT_EQ(controller.activeCount(), 1);
}

// Completion fires for items that turn completed between lists and for new items that arrive
// already completed; ids gone from the list leave the selection, and the whole push signals once.
TEST_F(UiControllerTest, PushedListsCallCompletionOnceAndPruneTheSelection) {
    std::vector<std::int64_t> completed;
    controller.onCompleted = [&](const DownloadItem& i) {
        completed.push_back(i.id);
    };
    controller.select(3);
    controller.select(4, true);
    QSignalSpy changed(&controller, &DownloadsController::changed);

    auto next = controller.items();
    next[1].status = DownloadStatus::completed;                     // id 2 finishes
    next.erase(next.begin() + 3);                                   // id 4 is gone
    next.push_back(item(6, "new.iso", DownloadStatus::completed));  // new and already done
    controller.onUpdate(next);
    // A small file added and finished between two lists completed all the same.
    EXPECT_EQ(completed, (std::vector<std::int64_t>{2, 6}));
    EXPECT_EQ(controller.selection(), (QSet<std::int64_t>{3}));
    EXPECT_EQ(changed.count(), 1);

    controller.onUpdate(next);                // still completed: no second call
    next[1].status = DownloadStatus::queued;  // restarted
    controller.onUpdate(next);
    next[1].status = DownloadStatus::completed;
    controller.onUpdate(next);
    // The restart and second finish of id 2 announce it again: completion fires on each move into
    // completed, not once per id.
    EXPECT_EQ(completed, (std::vector<std::int64_t>{2, 6, 2}));
}

// The first list is taken as the starting state, so items already completed in it announce
// nothing.
TEST(UiControllerCompletions, TheFirstListAnnouncesNothingLaterQuickOnesAreAnnounced) {
    setUncaughtErrorHandler(&ignoreUncaught);
    DownloadsController controller([](const QString&) {});
    std::vector<std::int64_t> completed;
    controller.onCompleted = [&](const DownloadItem& i) {
        completed.push_back(i.id);
    };
    // What was done before this session started.
    std::vector<DownloadItem> list = {item(1, "old.zip", DownloadStatus::completed),
                                      item(2, "big.iso", DownloadStatus::downloading)};
    controller.onUpdate(list);
    EXPECT_TRUE(completed.empty());
    // A batch: the small first file is done before the list that first holds it.
    list.push_back(item(3, "small.bin", DownloadStatus::completed));
    list.push_back(item(4, "next.bin", DownloadStatus::queued));
    controller.onUpdate(list);
    EXPECT_EQ(completed, (std::vector<std::int64_t>{3}));
    // Also when the list was empty before: the first download of a fresh install.
    DownloadsController fresh([](const QString&) {});
    fresh.onUpdate({});
    // The callback is attached only after the empty first list, so the announcement checked next
    // comes from the second push.
    fresh.onCompleted = controller.onCompleted;
    fresh.onUpdate({item(9, "first.txt", DownloadStatus::completed)});
    EXPECT_EQ(completed, (std::vector<std::int64_t>{3, 9}));
    setUncaughtErrorHandler(nullptr);
}

TEST(UiControllerTypes, ItemRules) {
    // A failed item counts as pausable only while a retry time is set, and it is resumable either
    // way as shown here; a completed item that is still converting is not idle.
    const auto failedRetrying = [] {
        auto i = item(1, "a", DownloadStatus::failed);
        i.retry_at = 123;
        return i;
    }();
    EXPECT_TRUE(DownloadsController::isPausable(failedRetrying));
    EXPECT_TRUE(DownloadsController::isResumable(failedRetrying));
    EXPECT_FALSE(DownloadsController::isPausable(item(1, "a", DownloadStatus::failed)));
    EXPECT_TRUE(DownloadsController::isSchedulable(item(1, "a", DownloadStatus::queued)));
    EXPECT_FALSE(DownloadsController::isSchedulable(item(1, "a", DownloadStatus::scheduled)));
    auto converting = item(1, "a", DownloadStatus::completed);
    converting.converting = true;
    EXPECT_FALSE(DownloadsController::isIdle(converting));
    EXPECT_TRUE(DownloadsController::isIdle(item(1, "a", DownloadStatus::paused)));

    // fraction has no value when the total is 0 or unknown, is capped at 1.0 when more than the
    // total arrived (150 of 100), and is otherwise downloaded over total (25 / 100 = 0.25).
    EXPECT_EQ(fraction(item(1, "a", DownloadStatus::paused, 0, 10)), std::nullopt);
    EXPECT_EQ(fraction(item(1, "a", DownloadStatus::paused, std::nullopt, 10)), std::nullopt);
    EXPECT_EQ(fraction(item(1, "a", DownloadStatus::paused, 100, 150)), 1.0);
    EXPECT_EQ(fraction(item(1, "a", DownloadStatus::paused, 100, 25)), 0.25);

    auto path = item(1, "f.zip", DownloadStatus::paused);
    // fullPath joins folder and name with exactly one slash whether or not the folder ends in one;
    // an empty folder gives a path at the root.
    EXPECT_EQ(fullPath(path).toStdString(), "/data/f.zip");
    path.save_dir = "/data/";
    EXPECT_EQ(fullPath(path).toStdString(), "/data/f.zip");
    path.save_dir = "";
    EXPECT_EQ(fullPath(path).toStdString(), "/f.zip");

    EXPECT_EQ(sidebarLabel(SidebarEntry::all).toStdString(), "All downloads");
    EXPECT_EQ(sidebarLabel(SidebarEntry::compressed).toStdString(), "Compressed");
}

TEST(UiControllerTypes, CopyWithReplacesOnlyWhatIsGiven) {
    const Settings original;
    // Only the fields given are replaced; the others keep the original's values and the original
    // itself is unchanged, both for Settings and for its nested Schedule.
    const Settings changed = copyWith(original, {.limitSpeed = true, .proxy = "socks5h://h:1"});
    EXPECT_TRUE(changed.limit_speed);
    EXPECT_EQ(changed.proxy, "socks5h://h:1");
    EXPECT_EQ(changed.speed_limit, original.speed_limit);
    EXPECT_FALSE(original.limit_speed);
    const Schedule schedule = copyWith(original.schedule, {.whenDone = PowerAction::sleep});
    EXPECT_EQ(schedule.when_done, PowerAction::sleep);
    EXPECT_EQ(schedule.start_minute, original.schedule.start_minute);
}

// The derived values are kept between lists and updated for what changed: after any sequence of
// lists and view changes they must equal what the plain rules give when computed afresh.
struct Reference {
    // Starts from the controller's defaults: all downloads, no query, sorted by id, descending.
    SidebarEntry view = SidebarEntry::all;
    QString query;
    SortKey key = SortKey::added;
    bool ascending = false;

    // Filters by view and by the trimmed, lower-cased query found in the name or the link, then
    // sorts with the same tie rule the controller keeps.
    std::vector<std::int64_t> visible(const std::vector<DownloadItem>& items) const {
        const QString q = query.trimmed().toLower();
        std::vector<DownloadItem> shown;
        for (const auto& i : items) {
            if (matches(view, i) && (q.isEmpty() || qstr(i.file_name).toLower().contains(q) ||
                                     qstr(i.url).toLower().contains(q))) {
                shown.push_back(i);
            }
        }
        auto compare = [&](const DownloadItem& a, const DownloadItem& b) {
            auto cmp = [](auto x, auto y) {
                return x < y ? -1 : (y < x ? 1 : 0);
            };
            switch (key) {
                case SortKey::added:
                    return cmp(a.id, b.id);
                case SortKey::name:
                    // Names compare without case, so "Alpha" and "alpha" tie and fall through to
                    // the id rule.
                    return QString::compare(qstr(a.file_name).toLower(),
                                            qstr(b.file_name).toLower());
                case SortKey::size:
                    // An unknown size sorts as -1, below every known size including 0.
                    return cmp(a.total.value_or(-1), b.total.value_or(-1));
                case SortKey::progress:
                    return cmp(DownloadsController::progressOf(a),
                               DownloadsController::progressOf(b));
                case SortKey::status:
                    return cmp(static_cast<int>(a.status), static_cast<int>(b.status));
            }
            return 0;
        };
        std::sort(shown.begin(), shown.end(), [&](const DownloadItem& a, const DownloadItem& b) {
            const int c = compare(a, b);
            // The direction applies only to the key; equal keys always put the larger id first.
            return c != 0 ? (ascending ? c < 0 : c > 0) : a.id > b.id;
        });
        return ids(shown);
    }
};

TEST(UiControllerIndex, KeptValuesMatchTheRulesAfterAnySequenceOfLists) {
    setUncaughtErrorHandler(&ignoreUncaught);
    // A fixed seed, so every run replays the same sequence of steps.
    std::mt19937 random(20240611);
    auto pick = [&](int below) {
        return static_cast<int>(random() % static_cast<unsigned>(below));
    };
    // Names that differ only in case or in a non-ASCII letter exercise case-insensitive matching
    // and ordering.
    const char* names[] = {"alpha", "Alpha", "BETA", "beta",  "Äpfel",
                           "äpfel", "zeta",  "Zeta", "gamma", "delta"};
    const char* hosts[] = {"https://a.example/", "https://B.example/", "http://c.example/x/"};
    std::int64_t nextId = 1;
    auto fresh = [&] {
        DownloadItem i;
        i.id = nextId++;
        i.file_name = std::string(names[pick(10)]) + "-" + std::to_string(pick(5)) + ".bin";
        i.url = std::string(hosts[pick(3)]) + i.file_name;
        // Casting pick(6) limits statuses and categories to the first six values of each enum.
        i.status = static_cast<DownloadStatus>(pick(6));
        i.category = static_cast<Category>(pick(6));
        if (pick(4) != 0) {
            i.total = pick(3) * 1000;
        }
        i.downloaded = pick(1500);
        i.speed = pick(3) * 100;
        if (pick(3) != 0) {
            i.completed_at = pick(1000);
        }
        return i;
    };
    std::vector<DownloadItem> list;
    for (int n = 0; n < 40; ++n) {
        list.push_back(fresh());
    }
    DownloadsController controller([](const QString&) {});
    Reference reference;
    controller.onUpdate(list);

    // Four hundred random steps; after each, the list is pushed and every derived value is
    // compared with one computed afresh.
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // While the version stays, so do the visible positions that views keep.
        const std::uint64_t versionBefore = controller.visibleVersion();
        const std::vector<std::size_t> visibleBefore = controller.visibleIndexes();
        switch (pick(8)) {
            case 0:  // downloads come
                for (int n = pick(4); n >= 0; --n) {
                    list.push_back(fresh());
                }
                break;
            case 1:  // downloads go
                for (int n = pick(4); n >= 0 && !list.empty(); --n) {
                    list.erase(list.begin() + pick(static_cast<int>(list.size())));
                }
                break;
            case 2: {  // the view, the search or the sort changes
                const int what = pick(3);
                if (what == 0) {
                    // Any of 11 views, the same range the count check below walks through.
                    reference.view = static_cast<SidebarEntry>(pick(11));
                    controller.setView(reference.view);
                } else if (what == 1) {
                    const char* queries[] = {"", " ALPHA", "beta-1", "b.example", "äp", "  "};
                    reference.query = QString::fromUtf8(queries[pick(6)]);
                    controller.setQuery(reference.query);
                } else {
                    const auto key = static_cast<SortKey>(pick(5));
                    // Mirrors the controller's toggle: the same key flips the direction, and a new
                    // key starts ascending for name and descending otherwise.
                    reference.ascending =
                        key == reference.key ? !reference.ascending : key == SortKey::name;
                    reference.key = key;
                    controller.sortBy(key);
                }
                break;
            }
            case 3:  // a list in another order than the engine's
                // A shuffled list checks that no result depends on the order in which the items
                // arrive.
                std::shuffle(list.begin(), list.end(), random);
                break;
            default:  // a few downloads move on, as while they run
                for (int n = pick(5); n >= 0 && !list.empty(); --n) {
                    auto& i = list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))];
                    switch (pick(6)) {
                        case 0:
                            i.status = static_cast<DownloadStatus>(pick(6));
                            break;
                        case 1:
                            i.file_name = std::string(names[pick(10)]) + ".iso";
                            break;
                        case 2:
                            i.total = pick(2) == 0 ? std::nullopt : std::optional(pick(5) * 500);
                            break;
                        case 3:
                            i.category = static_cast<Category>(pick(6));
                            break;
                        case 4:
                            i.url = std::string(hosts[pick(3)]) + "moved/" + i.file_name;
                            break;
                        default:
                            i.downloaded += pick(300);
                            i.speed = pick(4) * 250;
                            i.completed_at = pick(1000);
                            break;
                    }
                }
                break;
        }
        if (pick(3) != 0) {
            // Sorted back into id order most of the time, as the engine sends it.
            std::sort(list.begin(), list.end(),
                      [](const DownloadItem& a, const DownloadItem& b) { return a.id < b.id; });
        }
        controller.onUpdate(list);
        // An unchanged version promises unchanged visible positions, so views may keep their rows.
        if (controller.visibleVersion() == versionBefore) {
            ASSERT_EQ(controller.visibleIndexes(), visibleBefore);
        }
        ASSERT_EQ(ids(controller.visible()), reference.visible(list));
        ASSERT_EQ(controller.visibleCount(), static_cast<int>(reference.visible(list).size()));
        std::int64_t speed = 0;
        int downloading = 0;
        std::int64_t remaining = 0;
        std::int64_t finished = 0;
        // A moment asked for again with the next lists, now and then another one.
        const std::int64_t since = pick(4) == 0 ? pick(3) * 300 : 300;
        for (const auto& i : list) {
            speed += i.speed;
            downloading += i.status == DownloadStatus::downloading ? 1 : 0;
            // Remaining bytes count only downloading items with a known total, as total minus
            // downloaded.
            if (i.status == DownloadStatus::downloading && i.total) {
                remaining += *i.total - i.downloaded;
            }
            // Finished bytes count completed items whose completion time (0 when absent) is at or
            // after `since`, using the total or, without one, the downloaded count.
            if (i.status == DownloadStatus::completed && i.completed_at.value_or(0) >= since) {
                finished += i.total.value_or(i.downloaded);
            }
            ASSERT_NE(controller.find(i.id), nullptr);
            EXPECT_EQ(*controller.find(i.id), i);
        }
        EXPECT_EQ(controller.totalSpeed(), speed);
        EXPECT_EQ(controller.remainingBytes(), remaining);
        EXPECT_EQ(controller.finishedBytesSince(since), finished);
        EXPECT_EQ(controller.activeCount(), downloading);
        // Every sidebar entry's count must equal a plain count using matches.
        for (int entry = 0; entry < 11; ++entry) {
            const auto e = static_cast<SidebarEntry>(entry);
            EXPECT_EQ(controller.countFor(e),
                      std::count_if(list.begin(), list.end(),
                                    [&](const DownloadItem& i) { return matches(e, i); }));
        }
        // nextId has never been handed out, so no item may be found under it.
        EXPECT_EQ(controller.find(nextId), nullptr);
        if (!list.empty()) {
            const auto& any = list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))];
            EXPECT_TRUE(controller.isListed(qstr(any.url)));
        }
        // A link that no item carries must not be reported as listed.
        EXPECT_FALSE(controller.isListed(QStringLiteral("https://nowhere.example/")));
    }
    setUncaughtErrorHandler(nullptr);
}

}  // namespace
}  // namespace quillmar::ui
