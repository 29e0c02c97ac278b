/*
 * Builds the home page's dashboard: five margin rows (header, paste bar, figures, chips, card
 * grid) and a status row in one vertical layout, all fed from the DownloadsController. The
 * window's width sets the side margins, the search width, the figure arrangement and the grid's
 * column count. Its height chooses between full and compact figures, so resizeEvent applies the
 * width first, because the least height depends on the figure arrangement. A one-second timer
 * feeds the speed history and refreshes what changes with the clock, while refresh rereads
 * everything, the toolbar controls included. The paste bar turns the field's text into one add
 * dialog or a batch dialog.
 */
#include "app/src/ui/layouts/dashboard.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/layouts/item_list_model.hpp"
#include "app/src/ui/layouts/item_list_view.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"

namespace quillmar::ui {
namespace {

// The paste bar's box: the card surface with a hairline border. Its borderless field shows the
// focus through the box, which is ringed while the field has it.
class CardBox : public QWidget {
  public:
    using QWidget::QWidget;

    // Installs the box as the field's event filter, so focus changes reach eventFilter and repaint
    // the ring; a later call replaces the tracked field.
    void setField(QWidget* field) {
        field_ = field;
        field->installEventFilter(this);
    }

  protected:
    // Paints the whole card each time; the 0.5 inset puts the 1-pixel pen on whole pixels so the
    // hairline stays sharp, and the ring is added only while the tracked field holds focus.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = Brand::scheme();
        painter.setBrush(dashboard::cardColor(scheme));
        painter.setPen(QPen(scheme.outlineVariant, 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        if (field_ != nullptr && field_->hasFocus()) {
            Brand::drawFocusRing(painter, QRectF(rect()), 14);
        }
    }

    // A focus change of the field does not repaint the box by itself, so FocusIn and FocusOut call
    // update(); the event is still passed on, never consumed.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ &&
            (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
            update();
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    // Null until setField; paintEvent then draws no ring.
    QWidget* field_ = nullptr;
};

// The space above the header and between the parts: full, and when the figures are compact.
constexpr int fullTop = 18;
constexpr int fullSpacing = 16;
constexpr int compactTop = 6;
constexpr int compactSpacing = 6;
// Gap between stat cards, also counted once between the two rows of the narrow arrangement in
// figuresHeight.
constexpr int gridSpacing = 12;

// The height of the figures: one row of low cards, one row of full cards when wide, else the
// speed card over the other three.
int figuresHeight(bool compact, bool wide) {
    // Compact figures are always one row, whatever the width, matching arrangeStats.
    if (compact) {
        return dashboard::StatCard::compactHeight;
    }
    // Narrow: the speed card's row plus the row of three, with one grid gap between them.
    return wide ? dashboard::StatCard::fullHeight
                : 2 * dashboard::StatCard::fullHeight + gridSpacing;
}

// A row that carries the layout's side margins.
QWidget* marginRow(QWidget* content, QWidget* parent) {
    // The zero margins here are placeholders: applyWidth later sets the side margins on every
    // row's layout, which it reaches through row->layout().
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return row;
}

}  // namespace

// history_ starts as historyLength zeros, so the sparkline stays empty (sparklinePoints needs a
// peak of at least 1) until a nonzero speed is sampled.
DashboardLayout::DashboardLayout(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), history_(historyLength, 0) {
    openAddDialog = addDialogOpener(this, controller_);
    openBatchDialog = batchDialogOpener(this, controller_);

    auto* root = new QVBoxLayout(this);
    // The full form's top margin and spacing; applyHeight switches both when the figures turn
    // compact.
    root->setContentsMargins(0, fullTop, 0, 6);
    root->setSpacing(fullSpacing);
    // The order of rows_ is the page order; leastHeight counts its entries as the gaps between
    // widgets, and the grid must come last to take the stretch below.
    rows_.push_back(marginRow(buildHeader(), this));
    rows_.push_back(marginRow(buildPasteBar(), this));
    rows_.push_back(marginRow(buildStats(), this));
    rows_.push_back(marginRow(buildChips(), this));
    rows_.push_back(marginRow(buildGrid(), this));
    for (QWidget* row : rows_) {
        root->addWidget(row);
    }
    // Only the card grid grows with the window; the other rows keep their natural heights.
    root->setStretchFactor(rows_.back(), 1);

    // Kept out of rows_ because applyWidth gives it side margins 12 pixels narrower than the other
    // rows.
    statusRow_ = new QWidget(this);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusBar_ = new StatusBar(controller_, statusRow_);
    statusLayout->addWidget(statusBar_);
    root->addWidget(statusRow_);

    timer_ = new QTimer(this);
    timer_->setInterval(sampleIntervalMs);
    connect(timer_, &QTimer::timeout, this, &DashboardLayout::sampleSpeed);
    // Runs sampleSpeed once per sampleIntervalMs, so the 60-entry history spans the last minute.
    timer_->start();

    // Forced so margins, figure arrangement and columns are applied even where the new value
    // equals the member's starting one (statsWide_ is false at first); it needs the rows, the
    // status row, the search field and the card list built above.
    applyWidth(width(), true);
    // Fills the figures, chips, cards, toolbar controls and status bar, which start empty.
    refresh();
}

DashboardLayout::~DashboardLayout() = default;

QWidget* DashboardLayout::buildHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* logo = new QLabel(header);
    logo->setPixmap(logoPixmap(32));
    logo->setFixedSize(32, 32);
    row->addWidget(logo);
    auto* name = new QLabel(QStringLiteral("Quillmar"), header);
    QFont nameFont = name->font();
    nameFont.setPixelSize(20);
    nameFont.setWeight(QFont::Bold);
    name->setFont(nameFont);
    row->addWidget(name);
    // The stretch keeps the logo and name at the left and pushes the controls to the right edge.
    row->addStretch(1);
    speedMenu_ = new SpeedLimitMenu(controller_, header);
    scheduler_ = new SchedulerButton(controller_, header);
    whenDone_ = new WhenDoneMenu(controller_, header);
    settings_ = new GlyphButton(QString::fromLatin1(icons::settings), QStringLiteral("Settings"),
                                20, header);
    connect(settings_, &QToolButton::clicked, this,
            [this] { showSettingsDialog(this, controller_); });
    more_ = new MoreMenu(controller_, header);
    // The controls are added in this order after the stretch, so they sit right-aligned from speed
    // limit to the more menu.
    for (QWidget* control :
         std::initializer_list<QWidget*>{speedMenu_, scheduler_, whenDone_, settings_, more_}) {
        row->addWidget(control);
    }
    return header;
}

QWidget* DashboardLayout::buildPasteBar() {
    auto* bar = new CardBox(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(new Glyph(QStringLiteral("link"), Ink::primary, 22, bar));
    paste_ = new QLineEdit(bar);
    paste_->setPlaceholderText(QStringLiteral("Paste a link to download…"));
    // Frameless and transparent so the CardBox's rounded border and focus ring are the only frame
    // shown.
    paste_->setFrame(false);
    paste_->setStyleSheet(QStringLiteral(
        "QLineEdit { background: transparent; border: none; padding: 0px; font-size: 14px; }"
        "QLineEdit:focus { border: none; }"));
    row->addWidget(paste_, 1);
    // The box, not the field, shows the focus; without this the field's focus would not be
    // visible.
    bar->setField(paste_);
    batch_ = new GlyphButton(QStringLiteral("playlist_add"),
                             QStringLiteral("Add multiple links (Ctrl+Shift+N)"), 20, bar);
    // The batch dialog opens with no text; pasted links reach it only through go().
    connect(batch_, &QToolButton::clicked, this, [this] { openBatchDialog(QString()); });
    row->addWidget(batch_);
    download_ =
        new GradientButton(QStringLiteral("download"), QStringLiteral("Download"), false, bar);
    row->addWidget(download_);
    // Return in the field and the Download button run the same path.
    connect(paste_, &QLineEdit::returnPressed, this, &DashboardLayout::go);
    connect(download_, &QAbstractButton::clicked, this, &DashboardLayout::go);
    return bar;
}

QWidget* DashboardLayout::buildStats() {
    auto* stats = new QWidget(this);
    // Kept in a member so arrangeStats can move the cards between one and two rows later.
    statsGrid_ = new QGridLayout(stats);
    statsGrid_->setContentsMargins(0, 0, 0, 0);
    statsGrid_->setSpacing(gridSpacing);
    // The order is relied on by index in refreshFigures and arrangeStats: 0 speed (the only card
    // with a sparkline), 1 active, 2 finished today, 3 completed. The cards are placed in the grid
    // by arrangeStats, not here.
    stats_ = {
        new dashboard::StatCard(QStringLiteral("bolt"), QStringLiteral("Current speed"), true,
                                stats),
        new dashboard::StatCard(QString::fromLatin1(icons::downloading), QStringLiteral("Active"),
                                false, stats),
        new dashboard::StatCard(QStringLiteral("today"), QStringLiteral("Finished today"), false,
                                stats),
        new dashboard::StatCard(QString::fromLatin1(icons::taskDone), QStringLiteral("Completed"),
                                false, stats),
    };
    return stats;
}

QWidget* DashboardLayout::buildChips() {
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    chipStrip_ = new dashboard::ChipStrip(line);
    // One chip for each SidebarEntry value from 0 through other; chips_ keeps them all, and the
    // strip hides those not offered by setEntries.
    for (int i = 0; i <= static_cast<int>(SidebarEntry::other); ++i) {
        auto* chip = new dashboard::Chip(static_cast<SidebarEntry>(i), chipStrip_);
        connect(chip, &QAbstractButton::clicked, this,
                [this, entry = chip->entry()] { controller_.setView(entry); });
        chipStrip_->addChip(chip);
        chips_.push_back(chip);
    }
    row->addWidget(chipStrip_, 1, Qt::AlignTop);

    search_ = new QLineEdit(line);
    search_->setPlaceholderText(QStringLiteral("Search"));
    search_->addAction(
        Brand::icon(QString::fromLatin1(icons::search), Brand::scheme().onSurfaceVariant, 18),
        QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(false);
    search_->setFixedHeight(32);
    // Shows the query already in effect (set in another layout), so no filter hides unseen.
    search_->setText(controller_.query());
    // Connected after setText, so filling the field from the controller does not send the same
    // query back to it.
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { controller_.setQuery(text); });
    row->addWidget(search_, 0, Qt::AlignTop);
    return line;
}

QWidget* DashboardLayout::buildGrid() {
    gridStack_ = new QStackedWidget(this);
    // Every row of the list is one card of the delegate's fixed height.
    cards_ = new ItemListView(controller_, dashboard::CardDelegate::cardHeight, gridStack_);
    cards_->setItemDelegate(new dashboard::CardDelegate(controller_, cards_));
    cards_->setSpacing(12, 12);
    // Room for one whole card: a short window keeps that much of the grid in sight.
    cards_->setMinimumHeight(dashboard::CardDelegate::cardHeight + 8);
    empty_ = new EmptyState(controller_, gridStack_);
    // The card list goes in first; refreshCards switches the stack to the empty state when there
    // is nothing to show.
    gridStack_->addWidget(cards_);
    gridStack_->addWidget(empty_);
    return gridStack_;
}

// ---- width ----------------------------------------------------------------------------------

void DashboardLayout::resizeEvent(QResizeEvent* event) {
    // Width first: applyWidth can change statsWide_, which applyHeight reads through leastHeight
    // and figuresHeight.
    QWidget::resizeEvent(event);
    applyWidth(event->size().width());
    applyHeight(event->size().height());
}

int DashboardLayout::leastHeight(bool compactFigures) const {
    // What the parts need now, with the figures and the spacing of the other form swapped in.
    const auto chrome = [this](bool compact) {
        // The root holds the rows_ entries and the status row, so with five rows there are 5 gaps,
        // 4 when the status row is hidden. Full chrome: 18 + 5 × 16 = 98; compact: 6 + 5 × 6 = 36.
        // The bottom margin of 6 is the same in both forms and left out.
        const int gaps = static_cast<int>(rows_.size()) - (statusRow_->isHidden() ? 1 : 0);
        return (compact ? compactTop : fullTop) + gaps * (compact ? compactSpacing : fullSpacing);
    };
    // Subtracts the current form's chrome and figure height from the layout's present minimum and
    // adds the requested form's, so either form's need is known without switching to it.
    return QWidget::minimumSizeHint().height() - chrome(figuresCompact_) -
           figuresHeight(figuresCompact_, statsWide_) + chrome(compactFigures) +
           figuresHeight(compactFigures, statsWide_);
}

QSize DashboardLayout::minimumSizeHint() const {
    // Never held taller than the compact form needs: a shorter window turns the figures compact
    // instead of scrolling the page.
    return {QWidget::minimumSizeHint().width(), leastHeight(true)};
}

void DashboardLayout::applyHeight(int height) {
    // Compact as soon as the height is below what the full form needs; an unchanged form returns
    // early and leaves the layout untouched.
    const bool compact = height < leastHeight(false);
    if (compact == figuresCompact_) {
        return;
    }
    figuresCompact_ = compact;
    // layout() is the QVBoxLayout made in the constructor.
    auto* root = static_cast<QVBoxLayout*>(layout());
    root->setContentsMargins(0, compact ? compactTop : fullTop, 0, 6);
    root->setSpacing(compact ? compactSpacing : fullSpacing);
    for (auto* card : stats_) {
        card->setCompact(compact);
    }
    // Compact figures force the one-row arrangement, so the cards are placed again.
    arrangeStats();
}

bool DashboardLayout::event(QEvent* event) {
    // Taken off the page to be deleted later: the ticks stop now, as the controller they read
    // may be gone before the deletion runs.
    if (event->type() == QEvent::ParentChange && parentWidget() == nullptr) {
        // A parent set again later does not restart the timer.
        timer_->stop();
    }
    return QWidget::event(event);
}

int DashboardLayout::searchWidth() const {
    return search_->width();
}

void DashboardLayout::applyWidth(int width, bool force) {
    // Breakpoints: a width of 699 gives margin 16, 700 gives 28; the figures go into one row from
    // 1000; the columns follow dashboardColumns, e.g. 1200 gives 2.
    const int margin = width >= 700 ? 28 : 16;
    const bool wide = width >= 1000;
    const int columns = dashboardColumns(width);
    // The search width sits under the margin check because both switch at the same 700-pixel
    // breakpoint.
    if (force || margin != margin_) {
        margin_ = margin;
        for (QWidget* row : rows_) {
            row->layout()->setContentsMargins(margin, 0, margin, 0);
        }
        // The status row's margins are 12 less than the other rows': 16 or 4.
        statusRow_->layout()->setContentsMargins(margin - 12, 0, margin - 12, 0);
        search_->setFixedWidth(width >= 700 ? 220 : 150);
    }
    if (force || wide != statsWide_) {
        statsWide_ = wide;
        arrangeStats();
    }
    if (force || columns != columns_) {
        columns_ = columns;
        cards_->setColumns(columns);
    }
}

void DashboardLayout::arrangeStats() {
    // Every card is taken out first, so switching forms leaves no card in its old cell.
    for (auto* card : stats_) {
        statsGrid_->removeWidget(card);
    }
    if (statsWide_ || figuresCompact_) {
        // 5 : 3 : 3 : 3
        for (int i = 0; i < 4; ++i) {
            statsGrid_->addWidget(stats_[static_cast<std::size_t>(i)], 0, i);
            // Speed column stretch 5, the other three 3 each.
            statsGrid_->setColumnStretch(i, i == 0 ? 5 : 3);
        }
    } else {
        // Narrow: the speed card spans three columns in row 0, the other three fill row 1 below
        // it.
        statsGrid_->addWidget(stats_[0], 0, 0, 1, 3);
        for (int i = 1; i < 4; ++i) {
            statsGrid_->addWidget(stats_[static_cast<std::size_t>(i)], 1, i - 1);
        }
        for (int i = 0; i < 4; ++i) {
            // Column 3 gets no stretch, so the three lower cards share the width equally and the
            // unused fourth column takes none.
            statsGrid_->setColumnStretch(i, i < 3 ? 1 : 0);
        }
    }
}

// ---- refresh --------------------------------------------------------------------------------

void DashboardLayout::sampleSpeed() {
    history_.pop_front();
    // Pop then push keeps the deque at historyLength entries: 60 one-second samples, the last
    // minute.
    history_.push_back(controller_.totalSpeed());
    // The toolbar controls and the grid's downloads change only with a notification; what also
    // moves with the clock (today's bytes, the next scheduled start) is refreshed, and the cards
    // on screen when a new day turns their times of today into dates.
    refreshFigures();
    refreshChips();
    // At the first tick after midnight the date differs from shownDay_, and only then are the
    // cards on screen repainted.
    const QDate today = QDate::currentDate();
    if (today != shownDay_) {
        shownDay_ = today;
        cards_->refreshShown();
    }
    // The status bar is also refreshed on each tick.
    statusBar_->refresh();
}

void DashboardLayout::refresh() {
    // The toolbar controls are refreshed here only, never on the timer tick.
    for (ToolbarButton* control :
         std::initializer_list<ToolbarButton*>{speedMenu_, scheduler_, whenDone_, more_}) {
        control->refresh();
    }
    refreshContent();
}

void DashboardLayout::refreshContent() {
    refreshFigures();
    refreshChips();
    refreshCards();
    statusBar_->refresh();
}

void DashboardLayout::refreshFigures() {
    // Figures count finished bytes from local midnight of the current day.
    const DashboardFigures figures = dashboardFigures(controller_, startOfTodayMs());
    stats_[0]->setValue(figures.speedValue, figures.speedUnit);
    // Only the speed card takes the history; setHistory ignores it on cards made without one.
    stats_[0]->setHistory(history_);
    stats_[1]->setValue(QString::number(figures.active), figures.activeUnit);
    stats_[2]->setValue(figures.finishedValue, figures.finishedUnit);
    stats_[3]->setValue(QString::number(figures.completed), figures.completedUnit);
}

void DashboardLayout::refreshChips() {
    for (auto* chip : chips_) {
        // setState comes first: chip widths depend on their counts, and setEntries measures the
        // offered chips and reads which one is selected.
        chip->setState(controller_.countFor(chip->entry()), controller_.view() == chip->entry());
    }
    chipStrip_->setEntries(chipEntries(controller_));
}

void DashboardLayout::refreshCards() {
    // Fills the card list and shows either it or the empty state in the stack.
    cards_->refreshIn(*gridStack_, *empty_);
}

// ---- paste bar ------------------------------------------------------------------------------

void DashboardLayout::go() {
    const QStringList links = extractUrls(paste_->text());
    // Cleared before any dialog opens, whatever it found.
    paste_->clear();
    if (links.size() >= 2) {
        // Two or more links, e.g. two pasted URLs, go to the batch dialog one per line.
        openBatchDialog(links.join(QLatin1Char('\n')));
    } else if (links.size() == 1) {
        openAddDialog(links.front());
    } else {
        // No link found opens the add dialog with no URL.
        openAddDialog(std::nullopt);
    }
}

// ---- for tests ------------------------------------------------------------------------------

QAbstractButton* DashboardLayout::downloadButton() const {
    return download_;
}

std::vector<dashboard::Chip*> DashboardLayout::visibleChips() const {
    // Offered chips, including those scrolled out of the strip's view.
    return chipStrip_->offered();
}

std::vector<DownloadItem> DashboardLayout::cardItems() const {
    // Copies of the rows the list model holds, whether painted or not.
    return cards_->listModel()->rowItems();
}

bool DashboardLayout::showsEmptyState() const {
    // True when the stack shows the empty state instead of the cards.
    return gridStack_->currentWidget() == empty_;
}

}  // namespace quillmar::ui
