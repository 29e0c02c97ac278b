/*
 * Builds the classic layout's widget tree once and keeps it: the constructor assembles the
 * sidebar, header, command bar, body (table plus details panel) and status row, then calls
 * applyWidth and refresh. Resizes go through applyWidth, which keeps one flag per threshold and
 * reworks a group of widgets only when its flag flips. refresh rereads the controller, restyles
 * only when the scheme's brightness changes, and hands off to each child widget's own refresh.
 * User actions go back only through the controller: sidebar items set the view, both search fields
 * set the query, and the command buttons act on the selection.
 */
#include "app/src/ui/layouts/classic.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/product_logo.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_list.hpp"
#include "app/src/ui/elided_label.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/settings_dialog.hpp"
#include "app/src/ui/status_bar.hpp"
#include "app/src/ui/toolbar.hpp"

namespace quillmar::ui {
namespace {

// The compact width fits a 44-wide compact NavItem between the sidebar column's 12-px side margins
// (44 + 12 + 12 = 68); the full width leaves 244 − 24 = 220 for items whose size hint is 200.
constexpr int sidebarWidth = 244;
constexpr int compactSidebarWidth = 68;
// The main panel's side margins, narrower beside the compact sidebar.
constexpr int panelMargin = 20;
// applyWidth writes this or panelMargin into the left and right margins of every panelRows_ entry,
// keeping each row's own top and bottom margins.
constexpr int compactPanelMargin = 12;

// A 1×24 line between command groups, coloured by the barDivider rule in layoutStyle.
QFrame* verticalDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("barDivider"));
    line->setFixedSize(1, 24);
    return line;
}

// Pairs a view entry with its icon name, kept as a Latin-1 literal so the table can be constexpr.
struct EntryLook {
    SidebarEntry entry;
    const char* icon;
};

// Array order is the order the views appear in the sidebar, above the Categories title.
constexpr EntryLook viewEntries[] = {
    {SidebarEntry::all, "inbox"},
    {SidebarEntry::active, "downloading"},
    {SidebarEntry::unfinished, "pending"},
    {SidebarEntry::scheduled, "calendar_today"},
    {SidebarEntry::completed, "check_circle_outline"},
};

// Icons for these come from Brand::categoryIcon; array order is sidebar order below the title.
constexpr std::pair<SidebarEntry, Category> categoryEntries[] = {
    {SidebarEntry::video, Category::video},
    {SidebarEntry::music, Category::music},
    {SidebarEntry::documents, Category::documents},
    {SidebarEntry::compressed, Category::compressed},
    {SidebarEntry::programs, Category::programs},
    {SidebarEntry::other, Category::other},
};

// QString::arg with several arguments fills %1–%8 in one pass and replaces every occurrence, so %2
// (outlineVariant) colours the sidebar border, both dividers and both panel borders. The two
// translucent colours are named as HexArgb because name() alone would drop their alpha. The focus
// rule takes 2 px from each padding (5→3, 8→6) so the 2-px border leaves the button's size
// unchanged.
QString layoutStyle(const ColorScheme& s) {
    return QStringLiteral(
               "QFrame#classicSidebar { background: %1; border: none;"
               " border-right: 1px solid %2; }"
               "QLabel#brandName { font-size: 16px; font-weight: 700; color: %3; }"
               "QLabel#categoriesTitle { font-size: 11px; font-weight: 600; color: %4;"
               " padding: 0px 12px; }"
               "QFrame#categoriesDivider, QFrame#barDivider { background: %2; border: none; }"
               "QLabel#pageHeading { font-size: 22px; font-weight: 600; color: %3; }"
               "QLabel#pageSummary { font-size: 12px; color: %4; }"
               "QFrame#tablePanel, QFrame#detailsPanel { background: %5;"
               " border: 1px solid %2; border-radius: 12px; }"
               "QToolButton#commandButton { color: %3; border: none; border-radius: 8px;"
               " padding: 5px 8px; background: transparent; }"
               "QToolButton#commandButton:hover { background: %6; }"
               "QToolButton#commandButton:disabled { color: %7; }"
               "QToolButton#commandButton:focus { border: 2px solid %8; padding: 3px 6px; }"
               "QScrollArea#navScroll, QWidget#navList { background: transparent; border: none; }")
        .arg(s.surfaceContainerLow.name(), s.outlineVariant.name(), s.onSurface.name(),
             s.onSurfaceVariant.name(), s.surfaceContainerLowest.name(),
             Brand::withOpacity(s.onSurface, 0.06).name(QColor::HexArgb),
             Brand::withOpacity(s.onSurface, 0.38).name(QColor::HexArgb), s.primary.name());
}

}  // namespace

// ---- sidebar item -----------------------------------------------------------------------------

NavItem::NavItem(const QString& icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    // The label is both painted in paintEvent and reused as the tooltip in compact mode.
    setText(label);
    setAttribute(Qt::WA_Hover);  // repaints on entering and leaving
    setCursor(Qt::PointingHandCursor);
    // Reachable by Tab but not focused by a mouse click.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(36);
    // Drives accent_ from 0 to 1 over 150 ms; each step repaints, so the accent bar grows in.
    grow_ = new QVariantAnimation(this);
    grow_->setDuration(150);
    grow_->setStartValue(0.0);
    grow_->setEndValue(1.0);
    connect(grow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        accent_ = value.toReal();
        update();
    });
}

// Called on every refresh and every compact switch with the full state; anything unchanged returns
// early.
void NavItem::setState(int count, bool selected, bool compact) {
    if (count == count_ && selected == selected_ && compact == compact_) {
        return;  // nothing to repaint: the usual case with each new list
    }
    // The grow animation starts only on a change from unselected to selected, so a refresh of an
    // already selected item doesn't replay it.
    if (selected && !selected_) {
        grow_->start();
    } else if (!selected) {
        // Deselecting stops any running growth and resets the bar, so the next selection grows
        // again from zero.
        grow_->stop();
        accent_ = 0;
    }
    count_ = count;
    selected_ = selected;
    compact_ = compact;
    // The tooltip carries the label only when the label isn't painted.
    setToolTip(compact ? text() : QString());
    update();
}

QSize NavItem::sizeHint() const {
    // Matches the compact and full sidebar widths minus their margins; height equals the fixed
    // height.
    return {compact_ ? 44 : 200, 36};
}

void NavItem::keyPressEvent(QKeyEvent* event) {
    // Return goes through clickOnReturn first; any key it doesn't take gets the normal button
    // handling.
    if (!clickOnReturn(this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void NavItem::paintEvent(QPaintEvent*) {
    const ColorScheme s = Brand::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the antialiased rounded fill stays inside the widget's bounds.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Selected wins over pressed and hover: a 10% primary tint; otherwise 10% onSurface when
    // pressed, 5% when only hovered.
    if (selected_ || underMouse() || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(selected_ ? Brand::withOpacity(s.primary, 0.10)
                             : Brand::withOpacity(s.onSurface, isDown() ? 0.10 : 0.05));
        p.drawRoundedRect(box, 8, 8);
    }
    if (selected_ && accent_ > 0) {
        // A 3-px bar at the left edge, centred vertically: at accent_ 0.5 it is 8 px tall, and in
        // the 36-px item it spans 14..22.
        const qreal h = 16 * accent_;
        p.setPen(Qt::NoPen);
        p.setBrush(s.primary);
        p.drawRoundedRect(QRectF(0, height() / 2.0 - h / 2, 3, h), 1.5, 1.5);
    }
    // Drawn before the icon and text so they paint over the ring.
    if (hasFocus()) {
        Brand::drawFocusRing(p, rect(), 8);
    }
    const QColor iconColor = selected_ ? s.primary : s.onSurfaceVariant;
    constexpr int iconSize = 18;
    // Compact mode shows the icon alone, centred (at x 13 in a 44-wide item); count and label are
    // not drawn.
    if (compact_) {
        Brand::drawIcon(p,
                        QRectF(width() / 2.0 - iconSize / 2.0, height() / 2.0 - iconSize / 2.0,
                               iconSize, iconSize),
                        icon_, iconColor);
        return;
    }
    Brand::drawIcon(p, QRectF(12, height() / 2.0 - iconSize / 2.0, iconSize, iconSize), icon_,
                    iconColor);
    // The count is right-aligned against a 12-px margin and the label's room shrinks by its width
    // plus 8: in a 200-wide item a 14-px count takes 174..188 and the label runs from 42 to 166,
    // elided to fit.
    int right = width() - 12;
    if (count_ > 0) {
        QFont small = font();
        small.setPixelSize(11);
        p.setFont(small);
        p.setPen(s.onSurfaceVariant);
        const QString number = QString::number(count_);
        const int w = QFontMetrics(small).horizontalAdvance(number);
        p.drawText(QRect(right - w, 0, w, height()), Qt::AlignRight | Qt::AlignVCenter, number);
        right -= w + 8;
    }
    QFont label = font();
    label.setPixelSize(13);
    label.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
    p.setFont(label);
    p.setPen(s.onSurface);
    // Text starts after the 12-px inset, the 18-px icon and a 12-px gap.
    const int left = 12 + iconSize + 12;
    p.drawText(QRect(left, 0, right - left, height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(label).elidedText(text(), Qt::ElideRight, right - left));
}

// ---- the layout -------------------------------------------------------------------------------

ClassicLayout::ClassicLayout(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("classicLayout"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Added first so the sidebar sits at the left of the row.
    row->addWidget(buildSidebar());

    auto* main = new QWidget(this);
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // panelRows_ collects header, command bar, body and status row; applyWidth relies on each
    // having a layout whose side margins it rewrites.
    panelRows_.push_back(buildHeader());
    panelRows_.push_back(buildCommandBar());
    column->addWidget(panelRows_[0]);
    column->addWidget(panelRows_[1]);

    auto* body = new QWidget(main);
    panelRows_.push_back(body);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(panelMargin, 4, panelMargin, 8);
    bodyRow->setSpacing(12);
    auto* tablePanel = new QFrame(body);
    tablePanel->setObjectName(QStringLiteral("tablePanel"));
    auto* tableBox = new QVBoxLayout(tablePanel);
    // The 1-px margins keep the list inside the panel's 1-px border.
    tableBox->setContentsMargins(1, 1, 1, 1);
    list_ = new DownloadList(controller, tablePanel);
    tableBox->addWidget(list_);
    // Stretch 1 gives the table all width the fixed-width details panel doesn't take.
    bodyRow->addWidget(tablePanel, 1);

    detailsPanel_ = new QFrame(body);
    detailsPanel_->setObjectName(QStringLiteral("detailsPanel"));
    detailsPanel_->setFixedWidth(DetailsPane::paneWidth);
    auto* detailsBox = new QVBoxLayout(detailsPanel_);
    detailsBox->setContentsMargins(1, 1, 1, 1);
    auto* scroll = new QScrollArea(detailsPanel_);
    scroll->setObjectName(QStringLiteral("detailsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The pane's width is fixed, so only vertical scrolling is allowed.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    details_ = new DetailsPane(controller, scroll);
    scroll->setWidget(details_);
    // The viewport and pane don't fill their own backgrounds, so the detailsPanel background from
    // the style shows through.
    scroll->viewport()->setAutoFillBackground(false);
    details_->setAutoFillBackground(false);
    detailsBox->addWidget(scroll);
    // Starts hidden; refreshDetails decides visibility from width and selection.
    detailsPanel_->hide();
    bodyRow->addWidget(detailsPanel_);
    column->addWidget(body, 1);

    statusBar_ = new StatusBar(controller, main);
    auto* statusRow = new QWidget(main);
    panelRows_.push_back(statusRow);
    auto* statusBox = new QHBoxLayout(statusRow);
    statusBox->setContentsMargins(panelMargin, 0, panelMargin, 6);
    statusBox->addWidget(statusBar_);
    column->addWidget(statusRow);
    row->addWidget(main, 1);

    // The first applyWidth call sets every width-dependent widget regardless of the current flags;
    // refresh then fills everything from the controller.
    applyWidth(width());
    refresh();
}

QWidget* ClassicLayout::buildSidebar() {
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("classicSidebar"));
    // Kept so applyWidth can set its fixed width and hold the first-call marker property.
    sidebar_ = frame;
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 16, 12, 12);
    column->setSpacing(10);

    logoRow_ = new QWidget(frame);
    auto* logoBox = new QHBoxLayout(logoRow_);
    logoBox->setContentsMargins(4, 0, 0, 4);
    logoBox->setSpacing(10);
    auto* image = new QLabel(logoRow_);
    image->setObjectName(QStringLiteral("logo"));
    // Rendered at the device pixel ratio so the 28-px logo stays sharp on high-density screens.
    image->setPixmap(productLogo(28, devicePixelRatioF()));
    image->setFixedSize(28, 28);
    logoBox->addWidget(image);
    auto* name = new QLabel(QStringLiteral("Quillmar"), logoRow_);
    name->setObjectName(QStringLiteral("brandName"));
    brandName_ = name;
    logoBox->addWidget(name, 1);
    column->addWidget(logoRow_);

    sidebarSearch_ = new QLineEdit(frame);
    sidebarSearch_->setObjectName(QStringLiteral("sidebarSearch"));
    sidebarSearch_->setPlaceholderText(QStringLiteral("Search downloads"));
    sidebarSearch_->addAction(
        Brand::icon(QString::fromLatin1(icons::search), Brand::scheme().onSurfaceVariant),
        QLineEdit::LeadingPosition);
    // textEdited fires only for user edits, so applyWidth's setText when syncing the fields
    // doesn't send the query back to the controller.
    connect(sidebarSearch_, &QLineEdit::textEdited, this, &ClassicLayout::searchChanged);
    column->addWidget(sidebarSearch_);

    auto* scroll = new QScrollArea(frame);
    scroll->setObjectName(QStringLiteral("navScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* listWidget = new QWidget(scroll);
    listWidget->setObjectName(QStringLiteral("navList"));
    auto* list = new QVBoxLayout(listWidget);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(2);
    // Each entry gets object name "nav_" plus its label, sets the controller's view on click and
    // is appended to nav_ in sidebar order.
    auto addEntry = [&](SidebarEntry entry, const QString& icon) {
        auto* item = new NavItem(icon, sidebarLabel(entry), listWidget);
        item->setObjectName(QStringLiteral("nav_") + sidebarLabel(entry));
        connect(item, &QAbstractButton::clicked, this,
                [this, entry] { controller_.setView(entry); });
        nav_.emplace_back(entry, item);
        list->addWidget(item);
    };
    for (const auto& look : viewEntries) {
        addEntry(look.entry, QString::fromLatin1(look.icon));
    }
    list->addSpacing(8);
    // Full mode shows the Categories title; compact mode shows the short divider instead
    // (applyWidth toggles the two).
    categoriesTitle_ = new QLabel(QStringLiteral("Categories"), listWidget);
    categoriesTitle_->setObjectName(QStringLiteral("categoriesTitle"));
    list->addWidget(categoriesTitle_);
    categoriesDivider_ = new QFrame(listWidget);
    categoriesDivider_->setObjectName(QStringLiteral("categoriesDivider"));
    categoriesDivider_->setFixedSize(24, 1);
    list->addWidget(categoriesDivider_, 0, Qt::AlignHCenter);
    list->addSpacing(4);
    for (const auto& [entry, category] : categoryEntries) {
        addEntry(entry, Brand::categoryIcon(category));
    }
    // Pushes the entries to the top of the scroll area.
    list->addStretch(1);
    scroll->setWidget(listWidget);
    column->addWidget(scroll, 1);

    // Outside the scroll area so it stays at the sidebar's bottom; it is always given count 0 and
    // never selected.
    settings_ =
        new NavItem(QString::fromLatin1(icons::settings), QStringLiteral("Settings"), frame);
    settings_->setObjectName(QStringLiteral("navSettings"));
    connect(settings_, &QAbstractButton::clicked, this,
            [this] { showSettingsDialog(this, controller_); });
    column->addWidget(settings_);
    return frame;
}

QWidget* ClassicLayout::buildHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(panelMargin, 18, panelMargin, 4);
    row->setSpacing(12);
    heading_ = new ElidedLabel(header);
    heading_->setObjectName(QStringLiteral("pageHeading"));
    heading_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(heading_, 0, Qt::AlignBottom);
    summary_ = new QLabel(header);
    summary_->setObjectName(QStringLiteral("pageSummary"));
    row->addWidget(summary_, 0, Qt::AlignBottom);
    row->addStretch(1);
    // The heading gives way first when the row is short.
    row->setStretch(0, 0);
    return header;
}

QWidget* ClassicLayout::buildCommandBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("commandBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(panelMargin, 8, panelMargin, 10);
    row->setSpacing(6);
    // Used only for the search field's icon here; the other icons are set in applyTheme.
    const ColorScheme s = Brand::scheme();

    auto* add = new QPushButton(QStringLiteral("Add URL"), bar);
    add_ = add;
    add->setObjectName(QStringLiteral("filledButton"));
    add->setIconSize(QSize(18, 18));
    connect(add, &QPushButton::clicked, this, [this] { showAddDialog(this, controller_); });
    row->addWidget(add);

    auto* batch = new QToolButton(bar);
    batch_ = batch;
    batch->setObjectName(QStringLiteral("batchButton"));
    batch->setProperty("toolbarButton", true);
    batch->setIconSize(QSize(20, 20));
    batch->setToolTip(QStringLiteral("Add multiple links (Ctrl+Shift+N)"));
    connect(batch, &QToolButton::clicked, this, [this] { showBatchDialog(this, controller_); });
    row->addWidget(batch);
    row->addWidget(verticalDivider(bar));

    // Command buttons start disabled until refresh asks the controller; the icon name is stored as
    // a property so applyWidth and applyTheme can rebuild the icon at another size or colour.
    auto command = [&](const char* icon, const QString& label) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("commandButton"));
        button->setProperty("iconName", QString::fromLatin1(icon));
        button->setText(label);
        button->setEnabled(false);
        row->addWidget(button);
        return button;
    };
    resume_ = command(icons::play, QStringLiteral("Resume"));
    pause_ = command(icons::pause, QStringLiteral("Pause"));
    remove_ = command(icons::del, QStringLiteral("Remove"));
    connect(resume_, &QToolButton::clicked, this, [this] { controller_.resumeSelected(); });
    connect(pause_, &QToolButton::clicked, this, [this] { controller_.pauseSelected(); });
    // Removal goes through the confirmation with the items selected at the moment of the click.
    connect(remove_, &QToolButton::clicked, this,
            [this] { confirmRemove(this, controller_, controller_.selectedItems()); });
    row->addWidget(verticalDivider(bar));

    speedLimit_ = new SpeedLimitMenu(controller_, bar);
    scheduler_ = new SchedulerButton(controller_, bar);
    whenDone_ = new WhenDoneMenu(controller_, bar);
    row->addWidget(speedLimit_);
    row->addWidget(scheduler_);
    row->addWidget(whenDone_);
    // This spacer, with stretch 1 against the search field's 1000, lets the field claim spare
    // width up to its 200 maximum first.
    row->addStretch(1);

    barSearch_ = new QLineEdit(bar);
    barSearch_->setObjectName(QStringLiteral("barSearch"));
    barSearch_->setPlaceholderText(QStringLiteral("Search"));
    // 200 wide where there is room; a narrow window takes from it before the commands go.
    barSearch_->setMinimumWidth(80);
    barSearch_->setMaximumWidth(200);
    barSearch_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    barSearch_->addAction(Brand::icon(QString::fromLatin1(icons::search), s.onSurfaceVariant),
                          QLineEdit::LeadingPosition);
    connect(barSearch_, &QLineEdit::textEdited, this, &ClassicLayout::searchChanged);
    row->addWidget(barSearch_, 1000);

    more_ = new MoreMenu(controller_, bar);
    row->addWidget(more_);
    return bar;
}

// Both search fields forward the text unchanged; the controller holds the single query.
void ClassicLayout::searchChanged(const QString& text) {
    controller_.setQuery(text);
}

// Linear search over nav_; returns nullptr for an entry that has no sidebar item.
NavItem* ClassicLayout::navItem(SidebarEntry entry) const {
    for (const auto& [e, item] : nav_) {
        if (e == entry) {
            return item;
        }
    }
    return nullptr;
}

bool ClassicLayout::detailsShown() const {
    // isHidden reports the explicit hide or show even when the layout itself isn't on screen.
    return !detailsPanel_->isHidden();
}

void ClassicLayout::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Handled after the base class with the new width, not the widget's width().
    applyWidth(event->size().width());
}

void ClassicLayout::applyWidth(int width) {
    // For example, at width 1160 the sidebar is full, commands are icon-only and the details pane
    // is allowed; at 1100 details are not allowed.
    const bool sidebarCompact = width < compactSidebarBelow;
    const bool commandsCompact = width < iconCommandsBelow;
    const bool wide = width >= detailsFrom;
    // A property marks the first call, because the member flags start with values that would
    // otherwise make the first call skip some of the groups.
    const bool first = sidebar_->property("applied").isNull();
    sidebar_->setProperty("applied", true);

    if (first || sidebarCompact != sidebarCompact_) {
        sidebarCompact_ = sidebarCompact;
        sidebar_->setFixedWidth(sidebarCompact ? compactSidebarWidth : sidebarWidth);
        const int side = sidebarCompact ? compactPanelMargin : panelMargin;
        for (QWidget* row : panelRows_) {
            const QMargins m = row->layout()->contentsMargins();
            row->layout()->setContentsMargins(side, m.top(), side, m.bottom());
        }
        brandName_->setVisible(!sidebarCompact);
        // logoRow_'s layout is the QHBoxLayout made in buildSidebar; centring it in compact mode
        // puts the lone logo in the middle.
        static_cast<QHBoxLayout*>(logoRow_->layout())
            ->setAlignment(Qt::AlignVCenter | (sidebarCompact ? Qt::AlignHCenter : Qt::AlignLeft));
        logoRow_->layout()->setContentsMargins(sidebarCompact ? 0 : 4, 0, 0, 4);
        // Exactly one of the two search fields is visible at a time.
        sidebarSearch_->setVisible(!sidebarCompact);
        barSearch_->setVisible(sidebarCompact);
        categoriesTitle_->setVisible(!sidebarCompact);
        categoriesDivider_->setVisible(sidebarCompact);
        // The field that comes into view shows the query the other one set.
        QLineEdit* shown = sidebarCompact ? barSearch_ : sidebarSearch_;
        // The newly shown field is set only when it differs from the controller's query.
        if (shown->text() != controller_.query()) {
            shown->setText(controller_.query());
        }
        for (const auto& [entry, item] : nav_) {
            // Only compact changes here; count and selection are kept as they were.
            item->setState(item->count(), item->selected(), sidebarCompact);
        }
        settings_->setState(0, false, sidebarCompact);
    }
    if (first || commandsCompact != commandsCompact_) {
        commandsCompact_ = commandsCompact;
        // Icon-only commands get slightly larger icons (20 against 18).
        const int iconSize = commandsCompact ? 20 : 18;
        for (QToolButton* button : {resume_, pause_, remove_}) {
            button->setIcon(Brand::icon(button->property("iconName").toString(),
                                        Brand::scheme().onSurface, iconSize));
            button->setIconSize(QSize(iconSize, iconSize));
            button->setToolButtonStyle(commandsCompact ? Qt::ToolButtonIconOnly
                                                       : Qt::ToolButtonTextBesideIcon);
            // The tooltip shows the label only while the label is hidden.
            button->setToolTip(commandsCompact ? button->text() : QString());
        }
    }
    // Crossing detailsFrom re-decides whether the details pane shows.
    if (first || wide != wideEnoughForDetails_) {
        wideEnoughForDetails_ = wide;
        refreshDetails();
    }
}

// refresh calls this every time; themeApplied_ starts at −1, so the first call always styles, and
// later calls do work only when the brightness changes.
void ClassicLayout::applyTheme() {
    const ColorScheme s = Brand::scheme();
    const int brightness = static_cast<int>(s.brightness);
    if (brightness == themeApplied_) {
        return;
    }
    themeApplied_ = brightness;
    setStyleSheet(layoutStyle(s));
    // Uses the current command mode so a theme change keeps the icon size applyWidth chose.
    const int iconSize = commandsCompact_ ? 20 : 18;
    for (QToolButton* button : {resume_, pause_, remove_}) {
        button->setIcon(
            Brand::icon(button->property("iconName").toString(), s.onSurface, iconSize));
    }
    add_->setIcon(Brand::icon(QString::fromLatin1(icons::add), s.onPrimary));
    batch_->setIcon(Brand::icon(QStringLiteral("playlist_add"), s.onSurface, 20));
}

void ClassicLayout::refresh() {
    // Styled first so the widgets updated below already have the current scheme.
    applyTheme();
    for (const auto& [entry, item] : nav_) {
        item->setState(controller_.countFor(entry), controller_.view() == entry, sidebarCompact_);
    }
    settings_->setState(0, false, sidebarCompact_);
    heading_->setText(sidebarLabel(controller_.view()));
    summary_->setText(activitySummary(controller_));
    resume_->setEnabled(controller_.canResume());
    pause_->setEnabled(controller_.canPause());
    // Remove needs only a non-empty selection, while resume and pause ask the controller.
    remove_->setEnabled(!controller_.selection().isEmpty());
    speedLimit_->refresh();
    scheduler_->refresh();
    whenDone_->refresh();
    more_->refresh();
    list_->refresh();
    refreshDetails();
    statusBar_->refresh();
}

void ClassicLayout::refreshDetails() {
    // The one selected download that is in the list, if there is exactly one; a large selection
    // is not copied for this.
    const DownloadItem* only = nullptr;
    int present = 0;
    // Selected ids that find() doesn't return are skipped, and the scan stops at the second one
    // found: three selected ids of which only one is found still show that one.
    for (std::int64_t id : controller_.selection()) {
        if (const DownloadItem* item = controller_.find(id)) {
            only = item;
            if (++present > 1) {
                break;
            }
        }
    }
    const bool show = wideEnoughForDetails_ && present == 1;
    if (show) {
        // The pane is filled before it becomes visible.
        details_->setItem(*only);
    }
    detailsPanel_->setVisible(show);
}

}  // namespace quillmar::ui
