/*
 * Keeps derived data beside a download list so that each pushed list costs about as much as what
 * changed. diffLists pairs each position of a new list with its position in the old one and
 * records which items changed or turned completed. DownloadIndex::take uses that diff to refresh
 * the id lookup, sidebar counts and totals, carry over cached lower-cased search keys, and patch
 * the sorted visible order by pulling out only the rows that moved and merging them back. The
 * visible order, the search keys and the link index are built lazily inside const readers, and
 * reset, take and setRule mark them stale. Every call receives the controller's list, which must
 * be the one the index last took, since all stored positions index into it.
 */
#include "app/src/controller/download_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace quillmar::ui {
namespace {

// Marks a position with no counterpart in the previous list; no real index into a vector can reach
// it.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// True when each id is strictly greater than the one before, so a duplicate makes the list not
// ascending, and an empty or one-item list is ascending. Example: ids 2, 5, 5 stop at the second 5
// and give false.
bool idsAscending(const std::vector<DownloadItem>& items) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i - 1].id >= items[i].id) {
            return false;
        }
    }
    return true;
}

// The fields that change while a download runs first, the texts last.
bool sameItem(const DownloadItem& a, const DownloadItem& b) {
    // The early field tests only let a running download fail fast; the final a == b still decides,
    // so the result always equals a == b.
    return a.downloaded == b.downloaded && a.speed == b.speed && a.status == b.status &&
           a.total == b.total && a.connections == b.connections && a == b;
}

// Sort value for the progress key: a completed item is 1.0 even when its fraction is unknown, and
// any other item with an unknown fraction counts as 0.0.
double progressOf(const DownloadItem& item) {
    if (item.status == DownloadStatus::completed) {
        return 1.0;
    }
    return fraction(item).value_or(0.0);
}

// Only downloading items with a known total contribute. Example: total 1000 and downloaded 400
// give 600, while a paused item gives 0.
std::int64_t remainingOf(const DownloadItem& item) {
    return item.status == DownloadStatus::downloading && item.total ? *item.total - item.downloaded
                                                                    : 0;
}

// An item without completed_at is taken as completed at 0, so it counts only when sinceMs is 0 or
// earlier; its bytes are the total when known, else the downloaded count.
std::int64_t finishedOf(const DownloadItem& item, std::int64_t sinceMs) {
    return item.status == DownloadStatus::completed && item.completed_at.value_or(0) >= sinceMs
               ? item.total.value_or(item.downloaded)
               : 0;
}

// Three-way comparison built from operator< alone, so it serves ids, doubles and ints alike; it
// yields -1, 0 or 1.
int compareValues(auto a, auto b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// On every path, changed and completed receive positions of next in increasing order, because each
// is filled in a single forward walk over next.
ListDiff diffLists(const std::vector<DownloadItem>& previous, const std::vector<DownloadItem>& next,
                   bool newCountsAsCompleted) {
    ListDiff diff;
    // Same ids means the same length and the same id at every position; only then can positions be
    // compared one to one and previousOf stay empty.
    diff.sameIds = previous.size() == next.size();
    for (std::size_t i = 0; diff.sameIds && i < next.size(); ++i) {
        diff.sameIds = previous[i].id == next[i].id;
    }
    // Records at in changed when the item differs, and also in completed when it went from any
    // other status to completed.
    auto compare = [&](std::size_t at, std::size_t was) {
        const DownloadItem& item = next[at];
        const DownloadItem& old = previous[was];
        if (sameItem(old, item)) {
            return;
        }
        diff.changed.push_back(at);
        if (old.status != DownloadStatus::completed && item.status == DownloadStatus::completed) {
            diff.completed.push_back(at);
        }
    };
    if (diff.sameIds) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            compare(i, i);
        }
        return diff;
    }
    // From here on every new position starts without a predecessor.
    diff.previousOf.assign(next.size(), std::nullopt);
    if (idsAscending(previous) && idsAscending(next)) {
        // Both in id order: one walk over the two lists.
        std::size_t was = 0;
        for (std::size_t at = 0; at < next.size(); ++at) {
            // was only moves forward. Example: previous ids 1, 3, 5 and next ids 3, 4, 5 give
            // previousOf {1, none, 2}.
            while (was < previous.size() && previous[was].id < next[at].id) {
                ++was;
            }
            if (was < previous.size() && previous[was].id == next[at].id) {
                diff.previousOf[at] = was;
            }
        }
    } else {
        // With a duplicate id, emplace keeps the first position, so later copies in previous are
        // never paired.
        std::unordered_map<std::int64_t, std::size_t> positions;
        positions.reserve(previous.size());
        for (std::size_t i = 0; i < previous.size(); ++i) {
            positions.emplace(previous[i].id, i);
        }
        for (std::size_t at = 0; at < next.size(); ++at) {
            if (auto found = positions.find(next[at].id); found != positions.end()) {
                diff.previousOf[at] = found->second;
            }
        }
    }
    for (std::size_t at = 0; at < next.size(); ++at) {
        if (diff.previousOf[at]) {
            compare(at, *diff.previousOf[at]);
        } else {
            diff.changed.push_back(at);  // new in this list
            // A download that appears already completed counts as newly completed only when the
            // caller asks; DownloadIndex::diff ties this to whether a list was taken before.
            if (newCountsAsCompleted && next[at].status == DownloadStatus::completed) {
                diff.completed.push_back(at);
            }
        }
    }
    return diff;
}

// Must run whenever the ids or their order change; positions_ is emptied either way, so no stale
// position survives.
void DownloadIndex::placeIds(const std::vector<DownloadItem>& items) {
    ascending_ = idsAscending(items);
    positions_.clear();
    // Ids in ascending order (the engine's own) are found by binary search; others need a map.
    if (!ascending_) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            positions_.emplace(items[i].id, i);
        }
    }
}

// Treats items as a wholly new list: counts are recomputed, every search key is emptied so it is
// lowered again when read, and the visible order and the link index are marked stale. listTaken_
// becomes true, so later diffs count new completed items.
void DownloadIndex::reset(const std::vector<DownloadItem>& items) {
    listTaken_ = true;
    placeIds(items);
    countAll(items);
    keys_.assign(items.size(), SearchKeys{});
    invalidateVisible();
    urlsValid_ = false;
}

// The version grows even when the order was already stale, so a reader holding an older version
// still refreshes.
void DownloadIndex::invalidateVisible() {
    visibleValid_ = false;
    ++visibleVersion_;
}

// items must be the list diff was computed for, and previous the list before it; keys_ must still
// be sized to previous.
void DownloadIndex::take(const ListDiff& diff, const std::vector<DownloadItem>& previous,
                         const std::vector<DownloadItem>& items) {
    listTaken_ = true;
    // When ids match position by position, the id lookup still holds.
    if (!diff.sameIds) {
        placeIds(items);
    }
    countAll(items);

    // Search keys and links follow their download while its name and link stay.
    auto previousAt = [&](std::size_t at) -> std::size_t {
        if (diff.sameIds) {
            return at;
        }
        return diff.previousOf[at] ? *diff.previousOf[at] : none;
    };
    auto sameTexts = [&](std::size_t at, std::size_t was) {
        return was != none && previous[was].file_name == items[at].file_name &&
               previous[was].url == items[at].url;
    };
    // With the same ids, only changed rows can carry new texts; a row whose name or link changed
    // loses its cached keys, and the link index is dropped.
    if (diff.sameIds) {
        for (std::size_t at : diff.changed) {
            if (!sameTexts(at, at)) {
                keys_[at] = SearchKeys{};
                urlsValid_ = false;
            }
        }
    } else {
        // Positions shift, so keys go into a fresh vector, moved over only from a paired row whose
        // name and link are unchanged; the link index is always dropped because positions moved.
        std::vector<SearchKeys> keys(items.size());
        for (std::size_t at = 0; at < items.size(); ++at) {
            const std::size_t was = previousAt(at);
            if (sameTexts(at, was) && was < keys_.size()) {
                keys[at] = std::move(keys_[was]);
            }
        }
        keys_ = std::move(keys);
        urlsValid_ = false;
    }

    // Nothing to patch while the order is stale; the version still grows.
    if (!visibleValid_) {
        ++visibleVersion_;
        return;  // built when next read
    }
    // Only the rows that changed in a way that matters to the view leave their place and are
    // put back where they now belong; the rest keep their order.
    std::vector<std::size_t> moved;
    for (std::size_t at : diff.changed) {
        const std::size_t was = previousAt(at);
        // A download new in this list has no old state, so it is always placed afresh.
        if (was == none || movesInVisible(previous[was], items[at])) {
            moved.push_back(at);
        }
    }
    // Rewrites each visible old position to its new one and drops rows whose download is gone; the
    // survivors keep their relative order, which stays sorted because rows whose sort fields
    // changed are in moved and are taken out below.
    if (!diff.sameIds) {
        std::vector<std::size_t> newOf(previous.size(), none);
        for (std::size_t at = 0; at < items.size(); ++at) {
            if (diff.previousOf[at]) {
                newOf[*diff.previousOf[at]] = at;
            }
        }
        std::vector<std::size_t> remapped;
        remapped.reserve(visible_.size());
        for (std::size_t was : visible_) {
            if (newOf[was] != none) {
                remapped.push_back(newOf[was]);
            }
        }
        visible_ = std::move(remapped);
        ++visibleVersion_;
    }
    if (moved.empty()) {
        return;
    }
    ++visibleVersion_;
    // Moved rows leave the order, and only those the rule still shows are sorted and merged back,
    // so the cost is their sort plus one linear merge. Example: visible 4, 7, 9 where 7 moved and
    // now sorts last become 4, 9, then 4, 9, 7 after the merge.
    std::vector<char> isMoved(items.size(), 0);
    for (std::size_t at : moved) {
        isMoved[at] = 1;
    }
    std::erase_if(visible_, [&](std::size_t at) { return isMoved[at] != 0; });
    std::erase_if(moved, [&](std::size_t at) { return !shown(items, at); });
    auto order = [&](std::size_t a, std::size_t b) {
        return before(items, a, b);
    };
    std::sort(moved.begin(), moved.end(), order);
    std::vector<std::size_t> merged;
    merged.reserve(visible_.size() + moved.size());
    std::merge(visible_.begin(), visible_.end(), moved.begin(), moved.end(),
               std::back_inserter(merged), order);
    visible_ = std::move(merged);
}

// Binary search over the list when its ids ascend, else the map filled by placeIds; nullopt when
// the id is absent.
std::optional<std::size_t> DownloadIndex::positionOf(const std::vector<DownloadItem>& items,
                                                     std::int64_t id) const {
    if (ascending_) {
        auto it = std::lower_bound(
            items.begin(), items.end(), id,
            [](const DownloadItem& item, std::int64_t wanted) { return item.id < wanted; });
        if (it == items.end() || it->id != id) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(it - items.begin());
    }
    auto found = positions_.find(id);
    if (found == positions_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Recomputes every counter in one pass; each item adds one to every sidebar entry it matches, so
// it can count in several entries. finished_ uses the last moment finishedSince was asked for,
// which keeps that cache valid for the new list.
void DownloadIndex::countAll(const std::vector<DownloadItem>& items) {
    counts_.fill(0);
    downloading_ = 0;
    queued_ = 0;
    speed_ = 0;
    remaining_ = 0;
    finished_ = 0;
    for (const DownloadItem& item : items) {
        for (std::size_t entry = 0; entry < counts_.size(); ++entry) {
            counts_[entry] += matches(static_cast<SidebarEntry>(entry), item) ? 1 : 0;
        }
        downloading_ += item.status == DownloadStatus::downloading ? 1 : 0;
        queued_ += item.status == DownloadStatus::queued ? 1 : 0;
        speed_ += item.speed;
        remaining_ += remainingOf(item);
        finished_ += finishedOf(item, finishedSinceMs_);
    }
}

// const, but updates the mutable cache: a different sinceMs triggers a full pass, while the same
// one returns the stored total that countAll keeps current for each list.
std::int64_t DownloadIndex::finishedSince(const std::vector<DownloadItem>& items,
                                          std::int64_t sinceMs) const {
    if (sinceMs != finishedSinceMs_) {
        // A new moment (the first ask, or a new day): counted once, then kept with each list.
        finishedSinceMs_ = sinceMs;
        finished_ = 0;
        for (const DownloadItem& item : items) {
            finished_ += finishedOf(item, sinceMs);
        }
    }
    return finished_;
}

// An equal rule leaves the visible order and its version untouched.
void DownloadIndex::setRule(VisibleRule rule) {
    if (rule == rule_) {
        return;
    }
    rule_ = std::move(rule);
    invalidateVisible();
}

// Fills the lower-cased name and link on first use and caches them until reset or take clears the
// slot; at must be a valid position in keys_, which matches items.
const DownloadIndex::SearchKeys& DownloadIndex::keysAt(const std::vector<DownloadItem>& items,
                                                       std::size_t at) const {
    SearchKeys& keys = keys_[at];
    if (!keys.ready) {
        keys.name = qstr(items[at].file_name).toLower();
        keys.url = qstr(items[at].url).toLower();
        keys.ready = true;
    }
    return keys;
}

// An empty query matches everything; otherwise the query, already lower-cased, must appear in the
// lower-cased name or link.
bool DownloadIndex::shown(const std::vector<DownloadItem>& items, std::size_t at) const {
    if (!matches(rule_.view, items[at])) {
        return false;
    }
    if (rule_.query.isEmpty()) {
        return true;
    }
    const SearchKeys& keys = keysAt(items, at);
    return keys.name.contains(rule_.query) || keys.url.contains(rule_.query);
}

// The view test comes first; text changes matter only while a search is active; after that only
// the sort key's own field counts.
bool DownloadIndex::movesInVisible(const DownloadItem& before, const DownloadItem& after) const {
    if (matches(rule_.view, before) != matches(rule_.view, after)) {
        return true;
    }
    if (!rule_.query.isEmpty() &&
        (before.file_name != after.file_name || before.url != after.url)) {
        return true;
    }
    switch (rule_.key) {
        // Under the added key the order depends on the id alone, and a paired row has the same id
        // before and after.
        case SortKey::added:
            return false;
        case SortKey::name:
            return before.file_name != after.file_name;
        case SortKey::size:
            return before.total != after.total;
        case SortKey::progress:
            return progressOf(before) != progressOf(after);
        case SortKey::status:
            return before.status != after.status;
    }
    // Reached only with a key value outside the listed cases; the row is then treated as moved.
    return true;
}

// Example: ascending by size, totals 100 and unknown compare as 100 and -1, so the unknown one
// comes first; equal totals fall back to the larger id.
bool DownloadIndex::before(const std::vector<DownloadItem>& items, std::size_t a,
                           std::size_t b) const {
    const DownloadItem& x = items[a];
    const DownloadItem& y = items[b];
    int c = 0;
    switch (rule_.key) {
        case SortKey::added:
            c = compareValues(x.id, y.id);
            break;
        case SortKey::name:
            // Code units of the lower-cased names, not the locale's collation.
            c = QString::compare(keysAt(items, a).name, keysAt(items, b).name, Qt::CaseSensitive);
            break;
        case SortKey::size:
            c = compareValues(x.total.value_or(-1), y.total.value_or(-1));
            break;
        case SortKey::progress:
            c = compareValues(progressOf(x), progressOf(y));
            break;
        case SortKey::status:
            c = compareValues(static_cast<int>(x.status), static_cast<int>(y.status));
            break;
    }
    if (c != 0) {
        return rule_.ascending ? c < 0 : c > 0;
    }
    // Ties: the newer download first, in both directions.
    return x.id > y.id;
}

// Full rebuild: filter by the rule, then sort with before. visible() runs it lazily when the order
// is stale.
void DownloadIndex::rebuildVisible(const std::vector<DownloadItem>& items) const {
    visible_.clear();
    for (std::size_t at = 0; at < items.size(); ++at) {
        if (shown(items, at)) {
            visible_.push_back(at);
        }
    }
    std::sort(visible_.begin(), visible_.end(),
              [&](std::size_t a, std::size_t b) { return before(items, a, b); });
    visibleValid_ = true;
}

const std::vector<std::size_t>& DownloadIndex::visible(
    const std::vector<DownloadItem>& items) const {
    if (!visibleValid_) {
        rebuildVisible(items);
    }
    return visible_;
}

// Links are indexed by their std::hash, and a hit is confirmed by comparing the full link, so a
// hash collision gives no false match. The index is rebuilt after any reset or take that cleared
// urlsValid_.
bool DownloadIndex::hasUrl(const std::vector<DownloadItem>& items, const std::string& url) const {
    const std::hash<std::string> hash;
    if (!urlsValid_) {
        urls_.clear();
        urls_.reserve(items.size());
        for (std::size_t at = 0; at < items.size(); ++at) {
            urls_.emplace(hash(items[at].url), at);
        }
        urlsValid_ = true;
    }
    auto [first, last] = urls_.equal_range(hash(url));
    return std::any_of(first, last, [&](const auto& entry) {
        return entry.second < items.size() && items[entry.second].url == url;
    });
}

}  // namespace quillmar::ui
