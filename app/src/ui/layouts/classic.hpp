#pragma once
// The classic layout: a sidebar of views and categories at the left, and a main panel with the
// page header, the command bar, the download table (with a details pane for one selected
// download) and the status bar. It adapts to its own width: a compact sidebar below 1000 (the
// search field moves into the command bar), icon-only commands below 1180, and the details pane
// from 1150 up. Its widgets are kept; refresh() rereads the controller. UI thread only.

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/details_pane.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QVariantAnimation;

namespace quillmar::ui {

class DownloadsController;
class DownloadList;
class FileTile;
class MoreMenu;
class SchedulerButton;
class SpeedLimitMenu;
class StatusBar;
class WhenDoneMenu;

// One entry of the sidebar: icon, label, count (shown when above 0 and not compact), a
// selected look with an accent bar that grows in, and the label as tooltip when compact.
class NavItem : public QAbstractButton {
    Q_OBJECT

  public:
    NavItem(const QString& icon, const QString& label, QWidget* parent = nullptr);
    void setState(int count, bool selected, bool compact);
    int count() const { return count_; }
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString icon_;
    int count_ = 0;
    bool selected_ = false;
    bool compact_ = false;
    qreal accent_ = 0;  // 0..1: how far the accent bar has grown
    QVariantAnimation* grow_ = nullptr;
};

class ClassicLayout : public QWidget {
    Q_OBJECT

  public:
    static constexpr int compactSidebarBelow = 1000;
    static constexpr int iconCommandsBelow = 1180;
    static constexpr int detailsFrom = 1150;

    explicit ClassicLayout(DownloadsController& controller, QWidget* parent = nullptr);

    // Rereads the controller: counts, heading, commands, table, details, status bar.
    void refresh();

    // ---- for tests ----
    bool sidebarCompact() const { return sidebarCompact_; }
    bool commandsCompact() const { return commandsCompact_; }
    bool detailsShown() const;
    QWidget* sidebar() const { return sidebar_; }
    QLineEdit* sidebarSearch() const { return sidebarSearch_; }
    QLineEdit* barSearch() const { return barSearch_; }
    NavItem* navItem(SidebarEntry entry) const;
    NavItem* settingsItem() const { return settings_; }
    QToolButton* resumeButton() const { return resume_; }
    QToolButton* pauseButton() const { return pause_; }
    QToolButton* removeButton() const { return remove_; }
    DownloadList* list() const { return list_; }
    DetailsPane* details() const { return details_; }
    QLabel* heading() const { return heading_; }
    QLabel* summary() const { return summary_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildSidebar();
    QWidget* buildHeader();
    QWidget* buildCommandBar();
    void applyWidth(int width);
    void refreshDetails();
    void searchChanged(const QString& text);
    void applyTheme();

    DownloadsController& controller_;
    bool sidebarCompact_ = false;
    bool commandsCompact_ = false;
    bool wideEnoughForDetails_ = true;
    int themeApplied_ = -1;  // the brightness the style and icons were made for

    // The main panel's rows, whose side margins narrow with the sidebar.
    std::vector<QWidget*> panelRows_;
    QWidget* sidebar_ = nullptr;
    QWidget* brandName_ = nullptr;
    QWidget* logoRow_ = nullptr;
    QLineEdit* sidebarSearch_ = nullptr;
    std::vector<std::pair<SidebarEntry, NavItem*>> nav_;
    QLabel* categoriesTitle_ = nullptr;
    QWidget* categoriesDivider_ = nullptr;
    NavItem* settings_ = nullptr;

    QLabel* heading_ = nullptr;
    QLabel* summary_ = nullptr;

    QPushButton* add_ = nullptr;
    QToolButton* batch_ = nullptr;
    QToolButton* resume_ = nullptr;
    QToolButton* pause_ = nullptr;
    QToolButton* remove_ = nullptr;
    SpeedLimitMenu* speedLimit_ = nullptr;
    SchedulerButton* scheduler_ = nullptr;
    WhenDoneMenu* whenDone_ = nullptr;
    MoreMenu* more_ = nullptr;
    QLineEdit* barSearch_ = nullptr;

    DownloadList* list_ = nullptr;
    QWidget* detailsPanel_ = nullptr;
    DetailsPane* details_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace quillmar::ui
