#pragma once
// The downloads of one scrolling list (the dashboard's cards, the minimal layout's rows) as a
// flat list model over the controller's visible list, optionally grouped under headings. The
// model keeps only positions into the controller's list, never copies of the downloads: a new
// list that keeps the visible list's members and order signals only the changed rows it holds,
// and anything else (downloads came or went, the view, search or sort changed, a list was
// missed, a download changed its group) resets the model, which costs the views nothing beyond
// what they show. UI thread only.

#include <QAbstractListModel>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/src/api/records.hpp"

namespace quillmar::ui {

class DownloadsController;

class ItemListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    // A heading above the rows from `firstRow` on.
    struct Section {
        int firstRow = 0;
        QString heading;
        bool operator==(const Section&) const = default;
    };
    // The rows in groups: each download's group (0 to groups - 1), kept in the visible list's
    // order within a group, and the heading of a group that holds `count` rows. Empty groups
    // get no section.
    struct Grouping {
        int groups = 0;
        std::function<int(const DownloadItem&)> groupOf;
        std::function<QString(int group, int count)> heading;
    };

    explicit ItemListModel(const DownloadsController& controller, QObject* parent = nullptr);

    // Groups the rows (an empty grouping: one list without headings); the model resets.
    void setGrouping(Grouping grouping);
    // Follows the controller after a change; see above for what it signals.
    void refresh();

    const std::vector<Section>& sections() const { return sections_; }
    // The download of `row`, or null; valid until the controller next changes.
    const DownloadItem* item(int row) const;
    // The row of the download `id`, or -1.
    int rowOf(std::int64_t id) const;
    // Copies of the rows' downloads, in order (for tests).
    std::vector<DownloadItem> rowItems() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    void rebuild();
    int groupOf(const DownloadItem& item) const;

    const DownloadsController& controller_;
    Grouping grouping_;
    bool built_ = false;
    std::uint64_t seenSerial_ = 0;
    std::uint64_t seenVersion_ = 0;
    // Positions in the controller's items(), in row order; the row of each position (or -1);
    // the group of each row.
    std::vector<std::size_t> rows_;
    std::vector<int> rowOfItem_;
    std::vector<int> rowGroups_;
    std::vector<Section> sections_;
};

}  // namespace quillmar::ui
