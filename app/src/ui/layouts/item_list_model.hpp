#pragma once
// The downloads of one scrolling list (the dashboard's cards, the minimal layout's rows) as a
// flat list model. A new list replaces the rows in place when it holds the same downloads in the
// same order, so that only the changed rows repaint; any other change resets the model, which
// costs the views nothing beyond what they show. UI thread only.

#include <QAbstractListModel>

#include <cstdint>
#include <vector>

#include "app/src/api/records.hpp"

namespace quillmar::ui {

class ItemListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    explicit ItemListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Takes the new list of the screen, in display order.
    void setRows(std::vector<DownloadItem> rows);
    const std::vector<DownloadItem>& rows() const { return rows_; }
    const DownloadItem* item(int row) const;
    // The row of the download `id`, or -1.
    int rowOf(std::int64_t id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    std::vector<DownloadItem> rows_;
};

}  // namespace quillmar::ui
