#include "app/src/ui/layouts/item_list_model.hpp"

#include <algorithm>

#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {

void ItemListModel::setRows(std::vector<DownloadItem> rows) {
    const bool sameRows =
        rows.size() == rows_.size() &&
        std::equal(rows.begin(), rows.end(), rows_.begin(),
                   [](const DownloadItem& a, const DownloadItem& b) { return a.id == b.id; });
    if (!sameRows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    // One signal per changed row: a view repaints a single row only where it shows it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i]) {
            continue;
        }
        rows_[i] = std::move(rows[i]);
        const QModelIndex changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed);
    }
}

const DownloadItem* ItemListModel::item(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return nullptr;
    }
    return &rows_[static_cast<std::size_t>(row)];
}

int ItemListModel::rowOf(std::int64_t id) const {
    const auto found = std::find_if(rows_.begin(), rows_.end(),
                                    [id](const DownloadItem& item) { return item.id == id; });
    return found == rows_.end() ? -1 : static_cast<int>(found - rows_.begin());
}

int ItemListModel::rowCount(const QModelIndex& parent) const {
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
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace quillmar::ui
