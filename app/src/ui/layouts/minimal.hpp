#pragma once
// The minimal layout of the home page: a narrow icon rail of views and global controls at the
// left; beside it a title with view tabs and one box that takes a link or a search text, the
// total speed in large type with a few pills, and the visible downloads grouped into
// "IN PROGRESS", "NEEDS ATTENTION" and "DONE", each row filling with its progress. Its widgets
// are kept and refreshed from the controller; the rows are painted by a list view over a model of
// the visible downloads, so only the rows on screen cost anything. Only the link box's text and
// the rows' hover are its own. UI thread only.

#include <QAbstractButton>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"
#include "app/src/ui/layouts/minimal_rows.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QToolButton;

namespace quillmar::ui {

class DownloadsController;
class EmptyState;
class GradientButton;
class ItemListView;
class MoreMenu;
class SchedulerButton;
class SpeedLimitMenu;
class StatusBar;
class WhenDoneMenu;

// ---- the layout -----------------------------------------------------------------------------

class MinimalLayout : public QWidget {
    Q_OBJECT

  public:
    static constexpr int railWidth = 68;
    // The vertical divider between the rail and the content.
    static constexpr int dividerWidth = 1;

    explicit MinimalLayout(DownloadsController& controller, QWidget* parent = nullptr);
    ~MinimalLayout() override;

    // Rereads the controller: rail, title and tabs, speed, groups, toolbar and status bar.
    void refresh();

    // The add and batch dialogs as the link box opens them; tests replace them.
    std::function<void(const std::optional<QString>& url)> openAddDialog;
    std::function<void(const QString& initialText)> openBatchDialog;

    // ---- state, for tests ----
    // The content's width (beside the rail) and what follows from it.
    int contentWidth() const;
    int sideMargin() const { return margin_; }
    // A window too short for the rail's column sets its buttons two to a row, smaller.
    bool railPaired() const { return railPaired_; }
    QSize minimumSizeHint() const override;
    bool wideTopBar() const { return wide_; }
    bool showsSizeColumn() const { return sizeColumn_; }
    bool showsSpeedColumn() const { return speedColumn_; }
    QString title() const;
    bool tabsShown() const;
    std::vector<minimal::Tab*> visibleTabs() const;
    std::vector<minimal::RailButton*> railButtons() const { return railButtons_; }
    minimal::RailButton* categoriesButton() const { return categories_; }
    // Opens the categories menu below its button (not waiting for it).
    QMenu* openCategoriesMenu();
    minimal::LinkOrSearch* linkBox() const { return linkBox_; }
    QString speedText() const;
    QStringList pills() const;
    QStringList groupHeadings() const;
    // The grouped list and copies of the downloads it holds, in order (on screen or not), and what
    // row `row` shows.
    ItemListView* rowList() const { return rows_; }
    std::vector<DownloadItem> rowItems() const;
    minimal::RowLook rowLook(int row) const;
    bool showsEmptyState() const;
    bool showsStatusBar() const;
    StatusBar* statusBar() const { return statusBar_; }
    QToolButton* settingsButton() const { return settings_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildRail();
    QWidget* buildTopBar(QWidget* parent);
    QWidget* buildHero(QWidget* parent);
    QWidget* buildList(QWidget* parent);
    void applyWidth(int contentWidth, bool force = false);
    void applyHeight(int height);
    // The rail's buttons one to a row, or two.
    void arrangeRail(bool paired);
    // The least height of the rail in either form.
    int railLeast(bool paired) const;
    void refreshRail();
    void refreshTopBar();
    void refreshHero();
    void refreshList();

    DownloadsController& controller_;
    int margin_ = -1;
    bool wide_ = false;
    bool sizeColumn_ = false;
    bool speedColumn_ = false;
    bool railPaired_ = false;

    QWidget* rail_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* logo_ = nullptr;
    QWidget* railViews_ = nullptr;
    QWidget* railControls_ = nullptr;
    std::vector<minimal::RailButton*> railButtons_;
    minimal::RailButton* categories_ = nullptr;
    QPointer<QMenu> categoriesMenu_;
    SpeedLimitMenu* speedMenu_ = nullptr;
    SchedulerButton* scheduler_ = nullptr;
    WhenDoneMenu* whenDone_ = nullptr;
    QToolButton* settings_ = nullptr;
    MoreMenu* more_ = nullptr;

    QWidget* topBar_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* tabStrip_ = nullptr;
    std::vector<minimal::Tab*> tabs_;
    minimal::LinkOrSearch* linkBox_ = nullptr;

    QWidget* hero_ = nullptr;
    QLabel* speedNumber_ = nullptr;
    QLabel* speedUnit_ = nullptr;
    std::vector<QLabel*> pills_;

    QWidget* listRow_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    ItemListView* rows_ = nullptr;
    minimal::RowDelegate* rowDelegate_ = nullptr;
    EmptyState* empty_ = nullptr;

    QWidget* statusRow_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace quillmar::ui
