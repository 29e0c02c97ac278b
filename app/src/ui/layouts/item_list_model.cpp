/*
 * Keeps the list's rows as positions into the controller's items(), with three parallel tables
 * built together by rebuild(): rows_ (position of each row), rowGroups_ (group of each row) and
 * rowOfItem_ (row of each position, or -1), plus the section headings. refresh() compares the
 * controller's lastChange() serial and visibleVersion() with the values seen at the last build and
 * either emits dataChanged for single rows or calls rebuild(), which resets the model. item() and
 * rowOf() translate between rows and downloads through these tables, so the tables must always
 * describe the same build.
 */
#include "app/src/ui/layouts/item_list_model.hpp"

#include <algorithm>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {

ItemListModel::ItemListModel(const DownloadsController& controller, QObject* parent)
    : QAbstractListModel(parent), controller_(controller) {
    // Built at once, so the model has rows and a recorded serial and version before any view reads
    // it.
    rebuild();
}

void ItemListModel::setGrouping(Grouping grouping) {
    grouping_ = std::move(grouping);
    rebuild();
}

int ItemListModel::groupOf(const DownloadItem& item) const {
    // Without a count of groups or a function, every download falls in group 0.
    if (grouping_.groups <= 0 || !grouping_.groupOf) {
        return 0;
    }
    // A group outside the range is pulled to its nearest end: with 3 groups, a function answering
    // 7 gives 2 and -1 gives 0, so the counts in rebuild() are never indexed out of range.
    return std::clamp(grouping_.groupOf(item), 0, grouping_.groups - 1);
}

void ItemListModel::refresh() {
    const ListChange& change = controller_.lastChange();
    // Example: with serial 5 seen, a change with serial 5 is the list already shown, 6 without id
    // changes is the next list, and 7 means a list was missed, which rebuilds.
    const bool sameList = change.serial == seenSerial_;
    const bool nextList = change.serial == seenSerial_ + 1 && !change.idsChanged;
    if (!built_ || controller_.visibleVersion() != seenVersion_ || !(sameList || nextList)) {
        rebuild();
        return;
    }
    // Recorded before the early return, so the next call compares against this list.
    seenSerial_ = change.serial;
    if (sameList) {
        return;
    }
    // Only the changed downloads that this list holds; a download that changed its group moves
    // to another section, which the rows cannot follow in place.
    const std::vector<DownloadItem>& items = controller_.items();
    std::vector<int> changedRows;
    for (std::int64_t id : change.changed) {
        const DownloadItem* item = controller_.find(id);
        if (item == nullptr) {
            continue;
        }
        // The found download's position in items(), by pointer difference from the vector's start.
        const auto at = static_cast<std::size_t>(item - items.data());
        // A position past rowOfItem_ belongs to a download added after the last build, which no
        // row holds.
        const int row = at < rowOfItem_.size() ? rowOfItem_[at] : -1;
        if (row < 0) {
            continue;
        }
        if (groupOf(*item) != rowGroups_[static_cast<std::size_t>(row)]) {
            rebuild();
            return;
        }
        changedRows.push_back(row);
    }
    // Signals go out in row order, whatever the order of the changed ids.
    std::sort(changedRows.begin(), changedRows.end());
    for (int row : changedRows) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed);
    }
}

void ItemListModel::rebuild() {
    // Begun before the tables are cleared, so views stop reading rows while the tables change.
    beginResetModel();
    const std::vector<DownloadItem>& items = controller_.items();
    const std::vector<std::size_t>& visible = controller_.visibleIndexes();
    rows_.clear();
    rowGroups_.clear();
    sections_.clear();
    if (grouping_.groups <= 0) {
        rows_ = visible;
        rowGroups_.assign(rows_.size(), 0);
    } else {
        // One flat list in group order, the visible order kept within each group.
        std::vector<int> groups(visible.size());
        // Counted first so that empty groups can be skipped and each heading knows how many rows
        // it covers.
        std::vector<int> counts(static_cast<std::size_t>(grouping_.groups), 0);
        for (std::size_t i = 0; i < visible.size(); ++i) {
            groups[i] = groupOf(items[visible[i]]);
            ++counts[static_cast<std::size_t>(groups[i])];
        }
        rows_.reserve(visible.size());
        rowGroups_.reserve(visible.size());
        // Example: visible positions [4, 1, 7] in groups [1, 0, 1] give rows [1, 4, 7], a section
        // at row 0 from heading(0, 1) and one at row 1 from heading(1, 2); each group scans the
        // whole visible list.
        for (int group = 0; group < grouping_.groups; ++group) {
            const int count = counts[static_cast<std::size_t>(group)];
            if (count == 0) {
                continue;
            }
            sections_.push_back({static_cast<int>(rows_.size()), grouping_.heading(group, count)});
            for (std::size_t i = 0; i < visible.size(); ++i) {
                if (groups[i] == group) {
                    rows_.push_back(visible[i]);
                    rowGroups_.push_back(group);
                }
            }
        }
    }
    // Sized to all items, not only the visible ones, so a hidden download maps to -1.
    rowOfItem_.assign(items.size(), -1);
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        rowOfItem_[rows_[row]] = static_cast<int>(row);
    }
    built_ = true;
    // Taken from the controller at the end of the build, so refresh() measures later changes
    // against this list.
    seenSerial_ = controller_.lastChange().serial;
    seenVersion_ = controller_.visibleVersion();
    endResetModel();
}

const DownloadItem* ItemListModel::item(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return nullptr;
    }
    // The position is as of the last build and may no longer match the controller's vector.
    const std::size_t at = rows_[static_cast<std::size_t>(row)];
    const std::vector<DownloadItem>& items = controller_.items();
    // Guards the moment between a change of the controller and the refresh that follows it.
    return at < items.size() ? &items[at] : nullptr;
}

int ItemListModel::rowOf(std::int64_t id) const {
    const DownloadItem* item = controller_.find(id);
    if (item == nullptr) {
        return -1;
    }
    // The same position arithmetic as refresh(); a download added after the last build falls past
    // rowOfItem_ and gives -1.
    const auto at = static_cast<std::size_t>(item - controller_.items().data());
    return at < rowOfItem_.size() ? rowOfItem_[at] : -1;
}

std::vector<DownloadItem> ItemListModel::rowItems() const {
    std::vector<DownloadItem> copies;
    copies.reserve(rows_.size());
    // Rows whose positions fall outside the controller's current items are skipped, so the copies
    // can be fewer than rowCount().
    for (int row = 0; row < rowCount(); ++row) {
        if (const DownloadItem* found = item(row)) {
            copies.push_back(*found);
        }
    }
    return copies;
}

int ItemListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ItemListModel::data(const QModelIndex& index, int role) const {
    const DownloadItem* row = index.isValid() ? item(index.row()) : nullptr;
    if (row == nullptr) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return qstr(row->file_name);
        case Qt::AccessibleTextRole:
            // What a screen reader says for the focused card or row.
            return qstr(row->file_name) + QStringLiteral(", ") + stateLabel(*row);
        default:
            return {};
    }
}

Qt::ItemFlags ItemListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Rows can be selected and enabled but never edited.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace quillmar::ui
