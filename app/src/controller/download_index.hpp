#pragma once
// What the downloads controller keeps beside its list so that a pushed list costs in proportion
// to what changed and what is shown, not to the length of the list: where each id stands, the
// counts of the sidebar views, the visible order (updated in place for the rows that changed),
// lower-cased names and links for the search and the name sort, and an index of the links.
// The list itself stays the controller's; every call takes it. UI thread only.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"

namespace quillmar::ui {

// What one pushed list changed against the list before it.
struct ListChange {
    // Grows by one with each list the controller takes.
    std::uint64_t serial = 0;
    // Downloads came or went, or the list's order changed.
    bool idsChanged = true;
    // Ids whose item is new or differs from the one before, in list order.
    std::vector<std::int64_t> changed;
};

// The comparison of two lists: for each position of the new list its position in the old one
// (or none), the new positions whose item is new or differs, and those that turned completed.
// A download new in the list and completed already counts as turned completed when
// `newCountsAsCompleted`: a small file can be added and finished between two lists.
struct ListDiff {
    bool sameIds = true;
    std::vector<std::optional<std::size_t>> previousOf;  // empty when sameIds
    std::vector<std::size_t> changed;
    std::vector<std::size_t> completed;
};
ListDiff diffLists(const std::vector<DownloadItem>& previous, const std::vector<DownloadItem>& next,
                   bool newCountsAsCompleted = true);

// How the visible list is chosen and ordered.
struct VisibleRule {
    SidebarEntry view = SidebarEntry::all;
    QString query;  // trimmed and lower-cased; empty: no search
    SortKey key = SortKey::added;
    bool ascending = false;
    bool operator==(const VisibleRule&) const = default;
};

class DownloadIndex {
  public:
    // The list was replaced without a diff (the first list): everything is rebuilt.
    void reset(const std::vector<DownloadItem>& items);
    // Compares a pushed list with the one taken before. The first list taken (at start-up)
    // holds what was done before: nothing in it turns completed.
    ListDiff diff(const std::vector<DownloadItem>& previous,
                  const std::vector<DownloadItem>& next) const {
        return diffLists(previous, next, listTaken_);
    }
    // `items` replaced `previous` as `diff` describes.
    void take(const ListDiff& diff, const std::vector<DownloadItem>& previous,
              const std::vector<DownloadItem>& items);

    std::optional<std::size_t> positionOf(const std::vector<DownloadItem>& items,
                                          std::int64_t id) const;

    int count(SidebarEntry entry) const { return counts_[static_cast<std::size_t>(entry)]; }
    int downloading() const { return downloading_; }
    int queued() const { return queued_; }
    std::int64_t speed() const { return speed_; }
    // Bytes still to come of the downloading items whose total is known.
    std::int64_t remaining() const { return remaining_; }
    // Bytes of the completed items that completed at or after `sinceMs`. Kept per list for the
    // last moment asked for, so that asking again for the same one costs nothing.
    std::int64_t finishedSince(const std::vector<DownloadItem>& items, std::int64_t sinceMs) const;

    // A new rule rebuilds the visible order when it is next read.
    void setRule(VisibleRule rule);
    const VisibleRule& rule() const { return rule_; }
    // Positions in `items`, in display order.
    const std::vector<std::size_t>& visible(const std::vector<DownloadItem>& items) const;
    // Grows whenever the visible list's members or order may have changed.
    std::uint64_t visibleVersion() const { return visibleVersion_; }

    bool hasUrl(const std::vector<DownloadItem>& items, const std::string& url) const;

  private:
    struct SearchKeys {
        QString name;  // lower-cased file name
        QString url;   // lower-cased link
        bool ready = false;
    };

    void placeIds(const std::vector<DownloadItem>& items);
    void countAll(const std::vector<DownloadItem>& items);
    void invalidateVisible();
    const SearchKeys& keysAt(const std::vector<DownloadItem>& items, std::size_t at) const;
    bool shown(const std::vector<DownloadItem>& items, std::size_t at) const;
    // Whether `before` becoming `after` can move the item in or out of the visible list, or
    // within it.
    bool movesInVisible(const DownloadItem& before, const DownloadItem& after) const;
    // Strict order of the visible list: the sort key, ties broken by the larger id first.
    bool before(const std::vector<DownloadItem>& items, std::size_t a, std::size_t b) const;
    void rebuildVisible(const std::vector<DownloadItem>& items) const;

    bool listTaken_ = false;
    // Ids ascending (the engine's order): positions are found by binary search, else by map.
    bool ascending_ = true;
    std::unordered_map<std::int64_t, std::size_t> positions_;

    std::array<int, 11> counts_{};
    int downloading_ = 0;
    int queued_ = 0;
    std::int64_t speed_ = 0;
    std::int64_t remaining_ = 0;
    mutable std::int64_t finishedSinceMs_ = std::numeric_limits<std::int64_t>::min();
    mutable std::int64_t finished_ = 0;

    VisibleRule rule_;
    mutable std::vector<SearchKeys> keys_;
    mutable std::vector<std::size_t> visible_;
    mutable bool visibleValid_ = false;
    std::uint64_t visibleVersion_ = 0;

    // Link hash to positions; built when first asked for and kept while the links stay.
    mutable std::unordered_multimap<std::size_t, std::size_t> urls_;
    mutable bool urlsValid_ = false;
};

}  // namespace quillmar::ui
