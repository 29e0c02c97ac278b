#pragma once
// The dashboard's figures, sparkline, view chips and download cards, and the pure functions
// behind them. UI thread only.

#include <QAbstractButton>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"

class QPainter;
class QToolButton;

namespace quillmar::ui {

class DownloadsController;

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
// The same line as the card paints it: the state label in semi-bold in the status colour, then
// the details in muted text.
std::vector<TextRun> cardStatusRuns(const DownloadItem& item,
                                    const QDateTime& now = QDateTime::currentDateTime(),
                                    std::optional<FileWork> work = std::nullopt);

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
    // Whether the label shows whole at the present width.
    bool labelWhole() const;
    // The short form of a short window: smaller type in a lower card.
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    static constexpr int fullHeight = 96;
    static constexpr int compactHeight = 56;

    // Paints the sparkline of `history` into `rect`: a gradient line over a fading fill.
    static void paintSparkline(QPainter& painter, const QRectF& rect,
                               const std::deque<std::int64_t>& history);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The label's font, its indent after the icon, and the padding inside the card.
    QFont labelFont() const;
    int padding() const;
    static constexpr int labelIndent = 22;

    QString icon_;
    QString label_;
    QString value_;
    QString unit_;
    bool withHistory_ = false;
    bool compact_ = false;
    std::deque<std::int64_t> history_;
    // The box and the sparkline, which change with the history, the size and the theme but not
    // with the value: painted once into a picture and kept until one of those changes.
    QPixmap background_;
    QRgb backgroundBorder_ = 0;
    QRgb backgroundFill_ = 0;
    bool backgroundStale_ = true;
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
    void keyPressEvent(QKeyEvent* event) override;

  private:
    SidebarEntry entry_;
    int count_ = 0;
    bool selected_ = false;
};

// The row of view chips, in order, scrolling sideways by whole chips when they do not all fit:
// then arrows at its ends and the wheel scroll it. The row in view starts at a chip's left edge
// and ends after the last chip that fits whole, so no chip is ever shown cut. The selected chip,
// and a chip taking the focus, are scrolled into view.
class ChipStrip : public QWidget {
    Q_OBJECT

  public:
    explicit ChipStrip(QWidget* parent = nullptr);
    // Takes `chip` as the strip's next chip.
    void addChip(Chip* chip);
    // The chips of `entries` are the strip's, in its order; the others are left out.
    void setEntries(const std::vector<SidebarEntry>& entries);
    const std::vector<SidebarEntry>& entries() const { return entries_; }
    // The chips of the entries, in order: on show, or reached by scrolling.
    std::vector<Chip*> offered() const;
    QToolButton* previousButton() const { return previous_; }
    QToolButton* nextButton() const { return next_; }
    // Whether the chips overflow the row, and so scroll.
    bool scrolls() const { return scrolls_; }
    // Scrolls the row by `chips` whole chips (towards the end when positive), within its ends.
    void scrollBy(int chips);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    bool offers(const Chip* chip) const;
    // Sets the first chip in view so that `chip` is in view whole.
    void bringIntoView(const Chip* chip);
    void arrange();

    std::vector<Chip*> chips_;
    std::vector<SidebarEntry> entries_;
    QWidget* view_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* next_ = nullptr;
    // The index, among the offered chips, of the first one in view.
    int first_ = 0;
    bool scrolls_ = false;
    // The selected chip is kept in view until the row is scrolled away from it.
    bool followSelected_ = true;
    const Chip* selected_ = nullptr;
    int wheelRest_ = 0;
    QSize sizeHint_;
    int leastWidth_ = 0;
};

// Paints the download cards of the grid: a box (marked as the lists mark the selection)
// holding the file tile, the name over the status line, the action and "More" buttons, and the
// slim progress bar along the bottom.
class CardDelegate : public ItemListDelegate {
    Q_OBJECT

  public:
    static constexpr int cardHeight = 98;

    CardDelegate(DownloadsController& controller, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    std::vector<ItemButton> buttons(const DownloadItem& item, const QRect& rect, bool hovered,
                                    bool selected) const override;
    bool animates(const DownloadItem& item) const override;
    qreal cornerRadius() const override;

  private:
    DownloadsController& controller_;
    QElapsedTimer clock_;
};

}  // namespace dashboard

}  // namespace quillmar::ui
