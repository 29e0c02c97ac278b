#pragma once
// The minimal layout of the home page: a narrow icon rail of views and global controls at the
// left; beside it a title with view tabs and one box that takes a link or a search text, the
// total speed in large type with a few pills, and the visible downloads grouped into
// "IN PROGRESS", "NEEDS ATTENTION" and "DONE", each row filling with its progress. Its widgets
// are kept and refreshed from the controller; only the link box's text and the rows' hover
// are its own. UI thread only.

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
#include "app/src/ui/layouts/layout_parts.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quillmar::ui {

class DownloadsController;
class EmptyState;
class GradientButton;
class ItemActionButton;
class ItemMoreButton;
class MoreMenu;
class SchedulerButton;
class SpeedLimitMenu;
class StatusBar;
class WhenDoneMenu;

// ---- pure parts -----------------------------------------------------------------------------

// A failed download with no automatic retry pending.
bool needsAttention(const DownloadItem& item);

enum class MinimalGroup { inProgress, needsAttention, done };
MinimalGroup minimalGroup(const DownloadItem& item);

struct ItemGroup {
    MinimalGroup group;
    QString heading;  // "IN PROGRESS  ·  3"
    std::vector<DownloadItem> items;
};
// The non-empty groups of `visible`, in group order, each keeping the list's order.
std::vector<ItemGroup> groupItems(const std::vector<DownloadItem>& visible);

// The rail's view buttons, in rail order (completed before scheduled).
std::vector<SidebarEntry> railEntries();
// One entry of the categories menu: "Video  (2)", checked when it is the view.
struct CategoryMenuEntry {
    SidebarEntry entry;
    QString text;
    bool checked = false;
};
std::vector<CategoryMenuEntry> categoryMenuEntries(const DownloadsController& controller);

// The top bar's tab entries: all, then each category with items or equal to the view.
std::vector<SidebarEntry> tabEntries(const DownloadsController& controller);
// "Downloads" for the view all, or when wide and the view is a tab; else the view's label.
QString topBarTitle(const DownloadsController& controller, bool wide);
// Whether the tab strip shows: wide and at least two tab entries.
bool showsTabs(const DownloadsController& controller, bool wide);

// The pills beside the total speed: "2 active", "1 queued", "~3m 05s for all",
// "max 1.00 MB/s", "schedule Today 22:00".
QStringList speedPills(const DownloadsController& controller,
                       const QDateTime& now = QDateTime::currentDateTime());

// The muted source after a row's file name: the error of a failed item, "HLS stream", the video
// site, or the host of a plain file's address.
QString rowSource(const DownloadItem& item);
// The text at the end of a row that is neither hovered nor selected.
QString rowTrailingText(const DownloadItem& item,
                        const QDateTime& now = QDateTime::currentDateTime());

namespace minimal {

// A square icon button of the rail: highlighted when selected, muted otherwise, with an optional
// activity dot in the brand sky blue.
class RailButton : public QAbstractButton {
    Q_OBJECT

  public:
    RailButton(const QString& icon, const QString& tooltip, QWidget* parent = nullptr);
    void setState(const QString& icon, bool selected, bool dot);
    QString icon() const { return icon_; }
    bool selected() const { return selected_; }
    bool dot() const { return dot_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString icon_;
    bool selected_ = false;
    bool dot_ = false;
};

// One tab of the segmented strip.
class Tab : public QAbstractButton {
    Q_OBJECT

  public:
    Tab(SidebarEntry entry, QWidget* parent = nullptr);
    SidebarEntry entry() const { return entry_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    SidebarEntry entry_;
    bool selected_ = false;
};

// The one field for a link or a search text. A text with a link never filters the list: the
// query is emptied and "Add" offered instead; Enter adds the links.
class LinkOrSearch : public QWidget {
    Q_OBJECT

  public:
    LinkOrSearch(DownloadsController& controller, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    bool hasLink() const { return link_; }
    QToolButton* plusButton() const { return plus_; }
    GradientButton* addButton() const { return add_; }
    const Glyph* leadingIcon() const { return icon_; }

    // Called with a link (or none) for the add dialog, or with the links for the batch dialog.
    std::function<void(const std::optional<QString>& url)> openAdd;
    std::function<void(const QString& initialText)> openBatch;

    void submit();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void changed(const QString& text);

    DownloadsController& controller_;
    bool link_ = false;
    Glyph* icon_ = nullptr;
    QLineEdit* field_ = nullptr;
    QToolButton* plus_ = nullptr;
    GradientButton* add_ = nullptr;
};

// One download, 56 pixels high, whose background fills with its progress while in progress.
class FillRow : public ItemSurface {
    Q_OBJECT

  public:
    static constexpr int rowHeight = 56;

    FillRow(DownloadsController& controller, QWidget* parent = nullptr);
    void setItem(const DownloadItem& item) override;
    void setColumns(bool size, bool speed);
    bool hovered() const { return hover_; }
    // Whether the action buttons (rather than the trailing text) show.
    bool showsButtons() const;
    QString lineText() const;
    QString sizeText() const;
    QString speedText() const;
    QString trailingText() const;
    const Glyph* icon() const { return icon_; }
    bool sizeShown() const;
    bool speedShown() const;
    // The width of the progress fill, 0 when none is drawn.
    qreal fillWidth() const;
    ItemActionButton* actionButton() const { return action_; }
    ItemMoreButton* moreButton() const { return more_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void updateTrailing();

    bool hover_ = false;
    Glyph* icon_ = nullptr;
    RunLine* line_ = nullptr;
    RunLine* size_ = nullptr;
    RunLine* speed_ = nullptr;
    QWidget* buttons_ = nullptr;
    RunLine* trailing_ = nullptr;
    ItemActionButton* action_ = nullptr;
    QToolButton* folder_ = nullptr;
    ItemMoreButton* more_ = nullptr;
};

}  // namespace minimal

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
    std::vector<minimal::FillRow*> visibleRows() const;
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
    void refreshRail();
    void refreshTopBar();
    void refreshHero();
    void refreshList();

    DownloadsController& controller_;
    int margin_ = -1;
    bool wide_ = false;
    bool sizeColumn_ = false;
    bool speedColumn_ = false;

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
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
    std::vector<QLabel*> headings_;
    std::vector<minimal::FillRow*> rows_;
    std::vector<QWidget*> arranged_;
    int shownRows_ = 0;
    EmptyState* empty_ = nullptr;

    QWidget* statusRow_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace quillmar::ui
