#pragma once
// The dashboard layout of the home page: a header with the global controls, a paste bar, four
// figures (current speed with a sparkline of the last minute, active downloads, bytes finished
// today, completed files), view chips with a search field, a grid of download cards and the
// status bar. Its widgets are kept and refreshed from the controller; the cards are painted by a
// list view over a model of the visible downloads, so only the cards on screen cost anything. A
// one-second timer samples the total speed and refreshes the figures, the chips and what the grid
// shows. UI thread only.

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
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"

class QGridLayout;
class QPainter;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;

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
    // A window too short for the full figures shows them in one row of low cards, and the
    // parts closer together, so that the cards keep room.
    bool figuresCompact() const { return figuresCompact_; }
    QSize minimumSizeHint() const override;
    int columns() const { return columns_; }
    int searchWidth() const;
    QLineEdit* pasteField() const { return paste_; }
    QAbstractButton* downloadButton() const;
    QToolButton* batchButton() const { return batch_; }
    QToolButton* settingsButton() const { return settings_; }
    QLineEdit* searchField() const { return search_; }
    std::vector<dashboard::StatCard*> statCards() const { return stats_; }
    // The chips of the views offered, in order, in view or scrolled out of it.
    std::vector<dashboard::Chip*> visibleChips() const;
    dashboard::ChipStrip* chipStrip() const { return chipStrip_; }
    // The grid of cards and copies of the downloads it holds, in order (on screen or not).
    ItemListView* cardList() const { return cards_; }
    std::vector<DownloadItem> cardItems() const;
    bool showsEmptyState() const;
    StatusBar* statusBar() const { return statusBar_; }

    // Runs the paste bar: the links in the field, the field emptied, then the dialog.
    void go();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QWidget* buildHeader();
    QWidget* buildPasteBar();
    QWidget* buildStats();
    QWidget* buildChips();
    QWidget* buildGrid();
    void applyWidth(int width, bool force = false);
    void applyHeight(int height);
    // The least height with the full or the compact figures.
    int leastHeight(bool compactFigures) const;
    void arrangeStats();
    void refreshContent();
    void refreshFigures();
    void refreshChips();
    void refreshCards();

    DownloadsController& controller_;
    std::deque<std::int64_t> history_;
    QTimer* timer_ = nullptr;
    // The day the cards' times were last painted for.
    QDate shownDay_ = QDate::currentDate();

    int margin_ = -1;
    bool statsWide_ = false;
    bool figuresCompact_ = false;
    int columns_ = 0;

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
    dashboard::ChipStrip* chipStrip_ = nullptr;
    QLineEdit* search_ = nullptr;
    QStackedWidget* gridStack_ = nullptr;
    ItemListView* cards_ = nullptr;
    EmptyState* empty_ = nullptr;
    QWidget* statusRow_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace quillmar::ui
