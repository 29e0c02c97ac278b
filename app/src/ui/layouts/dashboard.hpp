#pragma once
// The dashboard layout of the home page: a header with the global controls, a paste bar, four
// figures (current speed with a sparkline of the last minute, active downloads, bytes finished
// today, completed files), view chips with a search field, a grid of download cards and the
// status bar. Its widgets are kept and refreshed from the controller; a one-second timer samples
// the total speed and refreshes the whole layout. UI thread only.

#include <QAbstractButton>
#include <QDateTime>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/layout_parts.hpp"

class QGridLayout;
class QPainter;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace quillmar::ui {

class DownloadsController;
class EmptyState;
class FileTile;
class GradientButton;
class ItemActionButton;
class ItemMoreButton;
class MoreMenu;
class SchedulerButton;
class SlimProgress;
class SpeedLimitMenu;
class StatusBar;
class WhenDoneMenu;

// ---- dashboard: pure parts ------------------------------------------------------------------

// The four figures, from all items (not only the visible ones).
struct DashboardFigures {
    QString speedValue;     // "1.50"
    QString speedUnit;      // "MB/s"
    int active = 0;         // downloading items
    QString activeUnit;     // "of 7"
    QString finishedValue;  // bytes of the items completed since `startOfToday`
    QString finishedUnit;
    int completed = 0;
    QString completedUnit;  // "file" or "files"
};
DashboardFigures dashboardFigures(const DownloadsController& controller,
                                  std::int64_t startOfTodayMs);
// Local midnight of today, in milliseconds since the epoch.
std::int64_t startOfTodayMs(const QDateTime& now = QDateTime::currentDateTime());

// The sparkline's points for a history drawn into w × h: the peak 8 pixels below the top, zero
// 6 above the bottom; none for fewer than 2 samples or a peak below 1.
std::vector<QPointF> sparklinePoints(const std::deque<std::int64_t>& history, qreal w, qreal h);

// Grid columns: 3 from 1500, 2 from 900, else 1.
int dashboardColumns(int width);

// The chips' entries: the five views always, a category when it has items or is the view.
std::vector<SidebarEntry> chipEntries(const DownloadsController& controller);
// "All" for the entry all, else the entry's label.
QString chipLabel(SidebarEntry entry);

// The status line of a card: the state label, then each detail preceded by three spaces.
std::vector<QString> cardDetails(const DownloadItem& item,
                                 const QDateTime& now = QDateTime::currentDateTime());

namespace dashboard {

// The surface of every card-like element: surfaceContainer in the dark theme, the lowest
// surface container in the light one.
QColor cardColor(const ColorScheme& scheme);

class StatCard : public QWidget {
    Q_OBJECT

  public:
    StatCard(const QString& icon, const QString& label, bool withHistory,
             QWidget* parent = nullptr);
    void setValue(const QString& value, const QString& unit);
    void setHistory(const std::deque<std::int64_t>& history);
    QString label() const { return label_; }
    QString value() const { return value_; }
    QString unit() const { return unit_; }
    const std::deque<std::int64_t>& history() const { return history_; }
    // Where the sparkline is painted (the right 280 pixels), and whether it is drawn at all.
    QRectF sparklineRect() const;
    bool drawsSparkline() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Paints the sparkline of `history` into `rect`: a gradient line over a fading fill.
    static void paintSparkline(QPainter& painter, const QRectF& rect,
                               const std::deque<std::int64_t>& history);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString icon_;
    QString label_;
    QString value_;
    QString unit_;
    bool withHistory_ = false;
    std::deque<std::int64_t> history_;
};

class Chip : public QAbstractButton {
    Q_OBJECT

  public:
    Chip(SidebarEntry entry, QWidget* parent = nullptr);
    SidebarEntry entry() const { return entry_; }
    void setState(int count, bool selected);
    int count() const { return count_; }
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    SidebarEntry entry_;
    int count_ = 0;
    bool selected_ = false;
};

// One download: tile, name, status line, action and "More" buttons, slim progress.
class Card : public ItemSurface {
    Q_OBJECT

  public:
    static constexpr int cardHeight = 98;

    Card(DownloadsController& controller, QWidget* parent = nullptr);
    void setItem(const DownloadItem& item) override;
    QString nameText() const;
    const RunLine* statusLine() const { return status_; }
    ItemActionButton* actionButton() const { return action_; }
    ItemMoreButton* moreButton() const { return more_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    FileTile* tile_ = nullptr;
    RunLine* name_ = nullptr;
    RunLine* status_ = nullptr;
    ItemActionButton* action_ = nullptr;
    ItemMoreButton* more_ = nullptr;
    SlimProgress* progress_ = nullptr;
};

}  // namespace dashboard

// ---- the layout -----------------------------------------------------------------------------

class DashboardLayout : public QWidget {
    Q_OBJECT

  public:
    static constexpr int historyLength = 60;
    static constexpr int sampleIntervalMs = 1000;

    explicit DashboardLayout(DownloadsController& controller, QWidget* parent = nullptr);
    ~DashboardLayout() override;

    // Rereads the controller: figures, chips, cards, the toolbar controls and the status bar.
    void refresh();
    // One tick of the speed sampler: the oldest sample goes, the total speed joins, refresh.
    void sampleSpeed();

    // The add and batch dialogs as the paste bar opens them; tests replace them.
    std::function<void(const std::optional<QString>& url)> openAddDialog;
    std::function<void(const QString& initialText)> openBatchDialog;

    // ---- state, for tests ----
    const std::deque<std::int64_t>& speedHistory() const { return history_; }
    QTimer* speedTimer() const { return timer_; }
    int sideMargin() const { return margin_; }
    bool statsWide() const { return statsWide_; }
    int columns() const { return columns_; }
    int searchWidth() const;
    QLineEdit* pasteField() const { return paste_; }
    QAbstractButton* downloadButton() const;
    QToolButton* batchButton() const { return batch_; }
    QToolButton* settingsButton() const { return settings_; }
    QLineEdit* searchField() const { return search_; }
    std::vector<dashboard::StatCard*> statCards() const { return stats_; }
    // The chips shown, in order.
    std::vector<dashboard::Chip*> visibleChips() const;
    // The cards shown, in order.
    std::vector<dashboard::Card*> visibleCards() const;
    bool showsEmptyState() const;
    StatusBar* statusBar() const { return statusBar_; }

    // Runs the paste bar: the links in the field, the field emptied, then the dialog.
    void go();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildHeader();
    QWidget* buildPasteBar();
    QWidget* buildStats();
    QWidget* buildChips();
    QWidget* buildGrid();
    void applyWidth(int width, bool force = false);
    void arrangeStats();
    void arrangeCards(int count);
    void refreshContent();
    void refreshFigures();
    void refreshChips();
    void refreshCards();

    DownloadsController& controller_;
    std::deque<std::int64_t> history_;
    QTimer* timer_ = nullptr;

    int margin_ = -1;
    bool statsWide_ = false;
    int columns_ = 0;
    int arrangedCount_ = -1;
    int arrangedColumns_ = -1;

    std::vector<QWidget*> rows_;  // header, paste bar, stats, chips, grid: side margins
    SpeedLimitMenu* speedMenu_ = nullptr;
    SchedulerButton* scheduler_ = nullptr;
    WhenDoneMenu* whenDone_ = nullptr;
    QToolButton* settings_ = nullptr;
    MoreMenu* more_ = nullptr;
    QLineEdit* paste_ = nullptr;
    QToolButton* batch_ = nullptr;
    GradientButton* download_ = nullptr;
    QGridLayout* statsGrid_ = nullptr;
    std::vector<dashboard::StatCard*> stats_;
    std::vector<dashboard::Chip*> chips_;
    QLineEdit* search_ = nullptr;
    QStackedWidget* gridStack_ = nullptr;
    QScrollArea* gridScroll_ = nullptr;
    QGridLayout* grid_ = nullptr;
    std::vector<dashboard::Card*> cards_;
    int shownCards_ = 0;
    EmptyState* empty_ = nullptr;
    QWidget* statusRow_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace quillmar::ui
