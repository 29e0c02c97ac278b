/*
 * Builds the minimal home layout: a fixed-width rail of view buttons and controls, a hairline, and
 * a content column holding the top bar (title, category tabs, link or search box), the hero with
 * the total speed and its pills, the grouped item list or an empty state, and a status row. The
 * constructor builds every widget once and keeps pointers to them; refresh() then pulls every
 * shown value from the controller. resizeEvent adapts the layout: the width sets the margins, the
 * list's size and speed columns and the top bar's wide form, and the height switches the rail
 * between a single column and a paired two-column grid. The build methods must run before
 * applyWidth and refresh, which use the pointers they store. The accessors at the end read the
 * widgets' state back for tests.
 */
#include "app/src/ui/layouts/minimal.hpp"

#include <QActionGroup>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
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

// The rail's surface.
class RailPanel : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        // The fill colour is read at every paint, so the rail follows a theme switch by itself.
        QPainter(this).fillRect(rect(), Brand::scheme().surfaceContainerLow);
    }
};

// The hairline between the rail and the content.
class VerticalDivider : public QWidget {
  public:
    explicit VerticalDivider(QWidget* parent) : QWidget(parent) {
        // The same constant that contentWidth and resizeEvent subtract from the layout's width.
        setFixedWidth(MinimalLayout::dividerWidth);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), Brand::scheme().outlineVariant);
    }
};

// The tab strip's segmented track.
class TabTrack : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Brand::scheme().surfaceContainerHigh);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

// A rounded label in muted small text.
class Pill : public QLabel {
  public:
    explicit Pill(QWidget* parent) : QLabel(parent) {
        QFont small = font();
        small.setPixelSize(12);
        small.setWeight(QFont::Medium);
        setFont(small);
        setContentsMargins(10, 4, 10, 4);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        const ColorScheme scheme = Brand::scheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(scheme.outlineVariant, 1));
        painter.setBrush(scheme.surfaceContainerLow);
        // A radius of half the height gives fully round ends; the half-pixel inset keeps the 1 px
        // outline inside the widget on whole pixels.
        const qreal r = height() / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
        painter.setFont(font());
        painter.setPen(scheme.onSurfaceVariant);
        // The text is drawn inside contentsRect, so the 10 × 4 margins set in the constructor pad
        // it; QLabel's own painting is never used.
        painter.drawText(contentsRect(), Qt::AlignCenter, text());
    }
};

QLabel* styledLabel(QWidget* parent, int pixelSize, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

void setMuted(QLabel* label) {
    QPalette palette = label->palette();
    // Only WindowText changes; the label keeps the rest of its palette.
    palette.setColor(QPalette::WindowText, Brand::scheme().onSurfaceVariant);
    label->setPalette(palette);
}

}  // namespace

MinimalLayout::MinimalLayout(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    // Both openers take this layout as the dialogs' parent; the link box's callbacks call these
    // members at the time of use.
    openAddDialog = addDialogOpener(this, controller_);
    openBatchDialog = batchDialogOpener(this, controller_);

    auto* frame = new QHBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    // The rail and hairline get no stretch and the content takes stretch 1, so the extra width
    // always goes to the content.
    frame->addWidget(buildRail());
    frame->addWidget(new VerticalDivider(this));

    auto* content = new QWidget(this);
    content_ = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 6);
    column->setSpacing(14);
    column->addWidget(buildTopBar(content));
    column->addWidget(buildHero(content));
    column->addWidget(buildList(content), 1);
    // The status bar sits in its own row widget so that applyWidth can set its margins and refresh
    // can hide it as a whole.
    statusRow_ = new QWidget(content);
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusBar_ = new StatusBar(controller_, statusRow_);
    statusLayout->addWidget(statusBar_);
    column->addWidget(statusRow_);
    frame->addWidget(content, 1);

    // The tabs and columns drop out as the width shrinks, so the parts' own minimums, taken at
    // a wide moment, must not hold the window wide. The height is what the rail and the content
    // need: a shorter window scrolls the layout.
    setMinimumWidth(railWidth + dividerWidth + 360);

    // `force` applies every margin, column and top-bar setting even where the cached values
    // already match; before the first resize width() may be far from the final one, and the first
    // resizeEvent corrects it.
    applyWidth(contentWidth(), true);
    refresh();
}

MinimalLayout::~MinimalLayout() = default;

// ---- building -------------------------------------------------------------------------------

namespace {

// The rail's room around and between its parts, in its full form and paired.
struct RailSpacing {
    int top;
    int bottom;
    int spacing;    // between the rail's parts
    int afterLogo;  // more room under the logo
    int buttonGap;  // between buttons
};
// The paired rail drops the extra room under the logo and tightens its margins and button gaps to
// fit a short window.
constexpr RailSpacing fullRail{18, 14, 6, 14, 6};
constexpr RailSpacing pairedRail{10, 8, 6, 0, 4};

}  // namespace

QWidget* MinimalLayout::buildRail() {
    auto* rail = new RailPanel(this);
    rail_ = rail;
    rail->setFixedWidth(railWidth);
    auto* column = new QVBoxLayout(rail);
    column->setContentsMargins(0, fullRail.top, 0, fullRail.bottom);
    column->setSpacing(fullRail.spacing);
    auto* logo = new QLabel(rail);
    logo_ = logo;
    // The logo's fixed 32 px height is what railLeast counts for it.
    logo->setPixmap(logoPixmap(32));
    logo->setFixedSize(32, 32);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(fullRail.afterLogo);
    railViews_ = new QWidget(rail);
    // Each grid is installed on its box here and fetched back through layout() in arrangeRail,
    // which places the parts into it.
    new QGridLayout(railViews_);
    // railButtons_ follows the order of railEntries(), which refreshRail relies on when it pairs
    // the two by index.
    for (SidebarEntry entry : railEntries()) {
        auto* button =
            new minimal::RailButton(viewEntryIcon(entry), sidebarLabel(entry), railViews_);
        connect(button, &QAbstractButton::clicked, this,
                [this, entry] { controller_.setView(entry); });
        railButtons_.push_back(button);
    }
    categories_ = new minimal::RailButton(QStringLiteral("category"), QStringLiteral("Categories"),
                                          railViews_);
    connect(categories_, &QAbstractButton::clicked, this, [this] { openCategoriesMenu(); });
    column->addWidget(railViews_);
    column->addStretch(1);
    railControls_ = new QWidget(rail);
    new QGridLayout(railControls_);
    speedMenu_ = new SpeedLimitMenu(controller_, railControls_);
    speedMenu_->setStacked(railWidth - 4);
    scheduler_ = new SchedulerButton(controller_, railControls_);
    whenDone_ = new WhenDoneMenu(controller_, railControls_);
    settings_ = new GlyphButton(QString::fromLatin1(icons::settings), QStringLiteral("Settings"),
                                20, railControls_);
    connect(settings_, &QToolButton::clicked, this,
            [this] { showSettingsDialog(this, controller_); });
    more_ = new MoreMenu(controller_, railControls_);
    column->addWidget(railControls_);
    // Until this call the rail's parts only have parents; arrangeRail puts them into the grids in
    // the full one-column form.
    arrangeRail(false);
    return rail;
}

void MinimalLayout::arrangeRail(bool paired) {
    railPaired_ = paired;
    const RailSpacing& room = paired ? pairedRail : fullRail;
    auto* column = static_cast<QVBoxLayout*>(rail_->layout());
    column->setContentsMargins(0, room.top, 0, room.bottom);
    // The spacing item after the logo.
    if (QSpacerItem* spacer = column->itemAt(1)->spacerItem()) {
        spacer->changeSize(0, room.afterLogo, QSizePolicy::Minimum, QSizePolicy::Fixed);
    }
    const int columns = paired ? 2 : 1;
    // Parts are removed first so that switching forms re-adds each one once rather than leaving it
    // in two cells.
    const auto place = [&](QWidget* box, const std::vector<QWidget*>& parts, int wideFirst) {
        auto* grid = static_cast<QGridLayout*>(box->layout());
        for (QWidget* part : parts) {
            grid->removeWidget(part);
        }
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(room.buttonGap);
        grid->setVerticalSpacing(room.buttonGap);
        int at = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The first `wideFirst` parts take a whole row.
            if (static_cast<int>(i) < wideFirst) {
                // Rounds `at` up to the start of a row: with two columns, `at` 1 becomes 2. Paired
                // controls: the speed menu spans row 0, then scheduler and when-done share row 1,
                // settings and more row 2; the full form puts all five in one column.
                at = (at + columns - 1) / columns * columns;
                grid->addWidget(parts[i], at / columns, 0, 1, columns, Qt::AlignHCenter);
                at += columns;
            } else {
                grid->addWidget(parts[i], at / columns, at % columns, Qt::AlignHCenter);
                ++at;
            }
        }
    };
    std::vector<QWidget*> views(railButtons_.begin(), railButtons_.end());
    views.push_back(categories_);
    for (QWidget* view : views) {
        // The views' size is set before placing, so the grid lays them out at their new side.
        static_cast<minimal::RailButton*>(view)->setSide(paired ? minimal::RailButton::smallSide
                                                                : minimal::RailButton::fullSide);
    }
    place(railViews_, views, 0);
    place(railControls_, {speedMenu_, scheduler_, whenDone_, settings_, more_}, 1);
}

int MinimalLayout::railLeast(bool paired) const {
    const RailSpacing& room = paired ? pairedRail : fullRail;
    const int columns = paired ? 2 : 1;
    const int side = paired ? minimal::RailButton::smallSide : minimal::RailButton::fullSide;
    // Mirrors arrangeRail without laying anything out: the views plus the Categories button in
    // rows of `columns`, e.g. six views paired make 3 rows with 2 gaps.
    const int views = static_cast<int>(railButtons_.size()) + 1;
    const int viewRows = (views + columns - 1) / columns;
    int controls = speedMenu_->sizeHint().height();
    const std::vector<QWidget*> rest{scheduler_, whenDone_, settings_, more_};
    // The speed menu fills the first control row alone; the other four go `columns` to a row, each
    // row adding one gap plus its tallest part: four rows in the full form, two paired.
    for (std::size_t i = 0; i < rest.size(); i += static_cast<std::size_t>(columns)) {
        int row = 0;
        for (std::size_t j = i; j < std::min(rest.size(), i + columns); ++j) {
            row = std::max(row, rest[j]->sizeHint().height());
        }
        controls += room.buttonGap + row;
    }
    // The layout's spacing lies between the logo, the views and the controls only.
    return room.top + logo_->height() + room.spacing + room.afterLogo + viewRows * side +
           (viewRows - 1) * room.buttonGap + room.spacing + controls + room.bottom;
}

QWidget* MinimalLayout::buildTopBar(QWidget* parent) {
    topBar_ = new QWidget(parent);
    auto* row = new QHBoxLayout(topBar_);
    row->setSpacing(16);
    title_ = styledLabel(topBar_, 28, QFont::Bold);
    row->addWidget(title_);
    tabStrip_ = new TabTrack(topBar_);
    auto* tabs = new QHBoxLayout(tabStrip_);
    tabs->setContentsMargins(4, 4, 4, 4);
    tabs->setSpacing(2);
    tabs_.push_back(new minimal::Tab(SidebarEntry::all, tabStrip_));
    // Every entry from video up to other by value becomes a tab, which holds only while the
    // categories are contiguous in the enum and end with other.
    for (int i = static_cast<int>(SidebarEntry::video); i <= static_cast<int>(SidebarEntry::other);
         ++i) {
        tabs_.push_back(new minimal::Tab(static_cast<SidebarEntry>(i), tabStrip_));
    }
    for (auto* tab : tabs_) {
        connect(tab, &QAbstractButton::clicked, this,
                [this, entry = tab->entry()] { controller_.setView(entry); });
        tabs->addWidget(tab);
    }
    row->addWidget(tabStrip_);
    row->addStretch(1);
    linkBox_ = new minimal::LinkOrSearch(controller_, topBar_);
    // The lambdas call the members at the time of use, so they follow whatever openAddDialog and
    // openBatchDialog hold then.
    linkBox_->openAdd = [this](const std::optional<QString>& url) {
        openAddDialog(url);
    };
    linkBox_->openBatch = [this](const QString& text) {
        openBatchDialog(text);
    };
    // The box takes its 360 pixels before the free space grows.
    row->addWidget(linkBox_, 1000);
    return topBar_;
}

QWidget* MinimalLayout::buildHero(QWidget* parent) {
    hero_ = new QWidget(parent);
    auto* row = new QHBoxLayout(hero_);
    row->setSpacing(8);
    speedNumber_ = styledLabel(hero_, 52, QFont::Bold);
    speedUnit_ = styledLabel(hero_, 20, QFont::DemiBold);
    row->addWidget(speedNumber_, 0, Qt::AlignBottom);
    row->addWidget(speedUnit_, 0, Qt::AlignBottom);
    row->addSpacing(12);
    // Five pills are made once; refreshHero shows as many as speedPills returns and drops any text
    // past the fifth.
    for (int i = 0; i < 5; ++i) {
        auto* pill = new Pill(hero_);
        pills_.push_back(pill);
        row->addWidget(pill, 0, Qt::AlignBottom);
    }
    row->addStretch(1);
    // The pills sit level with the unit's baseline region rather than the number's top.
    row->setContentsMargins(0, 0, 0, 0);
    return hero_;
}

QWidget* MinimalLayout::buildList(QWidget* parent) {
    listRow_ = new QWidget(parent);
    auto* row = new QHBoxLayout(listRow_);
    listStack_ = new QStackedWidget(listRow_);
    rows_ = new ItemListView(controller_, minimal::rowHeight, listStack_);
    rowDelegate_ = new minimal::RowDelegate(controller_, rows_);
    rows_->setItemDelegate(rowDelegate_);
    // One flat list in group order, with a heading where each group starts.
    rows_->listModel()->setGrouping(
        {3, [](const DownloadItem& item) { return static_cast<int>(minimalGroup(item)); },
         [](int group, int count) {
             return groupHeading(static_cast<MinimalGroup>(group), count);
         }});
    rows_->setSpacing(0, 4);
    empty_ = new EmptyState(controller_, listStack_);
    // The list is the stack's page 0 and the empty state page 1; refreshIn chooses between them.
    listStack_->addWidget(rows_);
    listStack_->addWidget(empty_);
    row->addWidget(listStack_);
    return listRow_;
}

// ---- width ----------------------------------------------------------------------------------

int MinimalLayout::contentWidth() const {
    // Can be small or negative before the first real resize.
    return width() - railWidth - dividerWidth;
}

void MinimalLayout::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The event's new size is used, the width minus the rail and hairline giving the content's
    // width.
    applyWidth(event->size().width() - railWidth - dividerWidth);
    applyHeight(event->size().height());
}

QSize MinimalLayout::minimumSizeHint() const {
    // Never held taller than the paired rail needs: a shorter window pairs the rail's buttons
    // instead of scrolling the page.
    return {QWidget::minimumSizeHint().width(),
            std::max(content_->minimumSizeHint().height(), railLeast(true))};
}

void MinimalLayout::applyHeight(int height) {
    // The rail pairs whenever the window is shorter than the full rail needs, and is rearranged
    // only when that answer changes.
    const bool paired = height < railLeast(false);
    if (paired != railPaired_) {
        arrangeRail(paired);
    }
}

void MinimalLayout::applyWidth(int w, bool force) {
    // Example: w = 900 gives margins of 32, the size and speed columns, and not wide; w = 650
    // gives margins of 16 and only the speed column.
    const int margin = w >= 700 ? 32 : 16;
    const bool wide = w >= 1000;
    const bool sizeColumn = w >= 820;
    const bool speedColumn = w >= 640;
    if (force || margin != margin_) {
        margin_ = margin;
        topBar_->layout()->setContentsMargins(margin, 0, margin, 0);
        hero_->layout()->setContentsMargins(margin, 0, margin, 0);
        // The list and status rows are inset 8 and 12 px less than the top bar and hero.
        listRow_->layout()->setContentsMargins(margin - 8, 0, margin - 8, 0);
        statusRow_->layout()->setContentsMargins(margin - 12, 0, margin - 12, 0);
    }
    // The cached flags are updated before the check below, so `force` alone can make the delegate
    // reapply unchanged columns.
    const bool columnsChanged = sizeColumn != sizeColumn_ || speedColumn != speedColumn_;
    sizeColumn_ = sizeColumn;
    speedColumn_ = speedColumn;
    if (force || columnsChanged) {
        rowDelegate_->setColumns(sizeColumn_, speedColumn_);
        // The rows already shown are redrawn with the new columns.
        rows_->refreshShown();
    }
    if (force || wide != wide_) {
        wide_ = wide;
        // The wide form changes the title and whether the tabs show.
        refreshTopBar();
    }
}

// ---- refresh --------------------------------------------------------------------------------

void MinimalLayout::refresh() {
    refreshRail();
    refreshTopBar();
    refreshHero();
    refreshList();
    // The status row shows only while the controller holds an update.
    statusRow_->setVisible(controller_.update().has_value());
    statusBar_->refresh();
}

void MinimalLayout::refreshRail() {
    const SidebarEntry view = controller_.view();
    const auto entries = railEntries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SidebarEntry entry = entries[i];
        railButtons_[i]->setState(viewEntryIcon(entry), entry == view,
                                  entry == SidebarEntry::active && controller_.activeCount() > 0);
    }
    // Any view from video up counts as a category: the Categories button then shows that
    // category's icon and is marked selected.
    const bool category = static_cast<int>(view) >= static_cast<int>(SidebarEntry::video);
    categories_->setState(category ? viewEntryIcon(view) : QStringLiteral("category"), category,
                          false);
    // Settings is a plain GlyphButton and has nothing to refresh.
    for (ToolbarButton* control :
         std::initializer_list<ToolbarButton*>{speedMenu_, scheduler_, whenDone_, more_}) {
        control->refresh();
    }
}

QMenu* MinimalLayout::openCategoriesMenu() {
    // A menu still open from an earlier click is closed and scheduled for deletion before a new
    // one is built.
    if (categoriesMenu_) {
        categoriesMenu_->close();
        categoriesMenu_->deleteLater();
    }
    auto* menu = new QMenu(this);
    // The menu deletes itself once closed; its action group and actions go with it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto* group = new QActionGroup(menu);
    // Exclusive, so checking one category unchecks the others.
    group->setExclusive(true);
    for (const CategoryMenuEntry& entry : categoryMenuEntries(controller_)) {
        QAction* action = menu->addAction(entry.text);
        action->setCheckable(true);
        action->setChecked(entry.checked);
        group->addAction(action);
        // The entry is read when chosen; the menu acts only while the layout exists.
        connect(action, &QAction::triggered, this,
                [this, view = entry.entry] { controller_.setView(view); });
    }
    categoriesMenu_ = menu;
    // Pops up below the button's bottom-left corner without blocking, and the menu is returned to
    // the caller.
    menu->popup(categories_->mapToGlobal(QPoint(0, categories_->height())));
    return menu;
}

void MinimalLayout::refreshTopBar() {
    title_->setText(topBarTitle(controller_, wide_));
    const bool tabsShown = showsTabs(controller_, wide_);
    tabStrip_->setVisible(tabsShown);
    // With the strip hidden the tabs keep their last visibility and selection; visibleTabs checks
    // the strip first.
    if (!tabsShown) {
        return;
    }
    const auto entries = tabEntries(controller_);
    for (auto* tab : tabs_) {
        // A tab shows only when tabEntries lists its entry, and is selected only for the current
        // view.
        const bool shown = std::find(entries.begin(), entries.end(), tab->entry()) != entries.end();
        tab->setVisible(shown);
        tab->setSelected(tab->entry() == controller_.view());
    }
}

void MinimalLayout::refreshHero() {
    // E.g. a formatted speed of "1.50 MB/s" shows "1.50" in the 52 px number and "MB/s" in the
    // muted unit.
    const auto [number, unit] = splitNumberUnit(formatSpeed(controller_.totalSpeed()));
    speedNumber_->setText(number);
    speedUnit_->setText(unit);
    setMuted(speedUnit_);
    const QStringList texts = speedPills(controller_);
    for (std::size_t i = 0; i < pills_.size(); ++i) {
        const bool shown = static_cast<qsizetype>(i) < texts.size();
        pills_[i]->setVisible(shown);
        if (shown) {
            pills_[i]->setText(texts[static_cast<qsizetype>(i)]);
        }
    }
}

void MinimalLayout::refreshList() {
    // Fills the list and switches the stack between the rows and the empty state.
    rows_->refreshIn(*listStack_, *empty_);
}

// ---- for tests ------------------------------------------------------------------------------

QString MinimalLayout::title() const {
    return title_->text();
}

bool MinimalLayout::tabsShown() const {
    // isHidden reflects an explicit hide, so this answers correctly even while the window was
    // never shown.
    return !tabStrip_->isHidden();
}

std::vector<minimal::Tab*> MinimalLayout::visibleTabs() const {
    std::vector<minimal::Tab*> shown;
    if (!tabsShown()) {
        return shown;
    }
    for (auto* tab : tabs_) {
        if (!tab->isHidden()) {
            shown.push_back(tab);
        }
    }
    return shown;
}

QString MinimalLayout::speedText() const {
    // Joins the two labels with a space, giving a trailing space when the unit is empty.
    return speedNumber_->text() + QLatin1Char(' ') + speedUnit_->text();
}

QStringList MinimalLayout::pills() const {
    QStringList texts;
    for (QLabel* pill : pills_) {
        if (!pill->isHidden()) {
            texts << pill->text();
        }
    }
    return texts;
}

QStringList MinimalLayout::groupHeadings() const {
    QStringList texts;
    for (const ItemListView::Section& section : rows_->sections()) {
        texts << section.heading;
    }
    return texts;
}

std::vector<DownloadItem> MinimalLayout::rowItems() const {
    return rows_->listModel()->rowItems();
}

minimal::RowLook MinimalLayout::rowLook(int row) const {
    const DownloadItem* item = rows_->listModel()->item(row);
    // The row's hover state is passed through so the look matches what is painted; an unknown row
    // gives the default look.
    return item != nullptr ? rowDelegate_->look(*item, rows_->hoveredRow() == row)
                           : minimal::RowLook{};
}

bool MinimalLayout::showsEmptyState() const {
    return listStack_->currentWidget() == empty_;
}

bool MinimalLayout::showsStatusBar() const {
    return !statusRow_->isHidden();
}

}  // namespace quillmar::ui
