#pragma once
// The classic layout's details pane for the one selected download, and its progress ring.
// UI thread only.

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"

class QLabel;
class QTimer;

namespace quillmar::ui {

class DownloadsController;
class FileTile;

// A ring of progress with the percentage in its centre; runs while the fraction is unknown.
class ProgressRing : public QWidget {
    Q_OBJECT

  public:
    explicit ProgressRing(QWidget* parent = nullptr);
    void setItem(const DownloadItem& item);
    bool indeterminate() const;
    QString label() const { return label_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    DownloadItem item_;
    QString label_;
    QTimer* timer_ = nullptr;
    qreal phase_ = 0;
};

// The facts and buttons of the one selected download.
class DetailsPane : public QWidget {
    Q_OBJECT

  public:
    static constexpr int paneWidth = 290;

    DetailsPane(DownloadsController& controller, QWidget* parent = nullptr);
    void setItem(const DownloadItem& item);
    const DownloadItem& item() const { return item_; }

    // The (label, value) rows shown for `item`, in order.
    static std::vector<std::pair<QString, QString>> facts(
        const DownloadItem& item, std::optional<FileWork> work = std::nullopt);
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* folderButton() const { return folder_; }

  private:
    DownloadsController& controller_;
    DownloadItem item_;
    FileTile* tile_ = nullptr;
    QLabel* name_ = nullptr;
    ProgressRing* ring_ = nullptr;
    QWidget* factsBox_ = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> factRows_;
    QPushButton* primary_ = nullptr;
    QPushButton* folder_ = nullptr;
    QLabel* url_ = nullptr;
};

}  // namespace quillmar::ui
