// The pieces of the minimal layout below the layout itself: the grouping and texts, the rail
// button, the tabs and the link-or-search box.

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

#include <cmath>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/dashboard_cards.hpp"
#include "app/src/ui/layouts/item_views.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/layouts/minimal_widgets.hpp"

namespace quillmar::ui {

// ---- pure parts -----------------------------------------------------------------------------

bool needsAttention(const DownloadItem& item) {
    // A failed download with a retry scheduled does not need attention; minimalGroup keeps it in
    // progress.
    return item.status == DownloadStatus::failed && !item.retry_at.has_value();
}

MinimalGroup minimalGroup(const DownloadItem& item) {
    if (item.status == DownloadStatus::completed) {
        return MinimalGroup::done;
    }
    // Completed wins over everything else; anything neither done nor needing attention, paused or
    // queued alike, counts as in progress.
    return needsAttention(item) ? MinimalGroup::needsAttention : MinimalGroup::inProgress;
}

QString groupHeading(MinimalGroup group, int count) {
    QString heading;
    switch (group) {
        case MinimalGroup::inProgress:
            heading = QStringLiteral("IN PROGRESS");
            break;
        case MinimalGroup::needsAttention:
            heading = QStringLiteral("NEEDS ATTENTION");
            break;
        case MinimalGroup::done:
            heading = QStringLiteral("DONE");
            break;
    }
    // Example: three finished downloads give "DONE  ·  3".
    return heading + QStringLiteral("  ·  ") + QString::number(count);
}

std::vector<ItemGroup> groupItems(std::vector<DownloadItem> visible) {
    // The vector index must equal the enum value of each group, because groupItems uses
    // static_cast to find a group's slot.
    std::vector<ItemGroup> groups{
        {MinimalGroup::inProgress, {}, {}},
        {MinimalGroup::needsAttention, {}, {}},
        {MinimalGroup::done, {}, {}},
    };
    for (DownloadItem& item : visible) {
        // The items are moved out of the by-value copy. Within a group they keep the order they
        // had in `visible`.
        groups[static_cast<std::size_t>(minimalGroup(item))].items.push_back(std::move(item));
    }
    std::vector<ItemGroup> shown;
    // Empty groups are dropped, so an empty input yields no groups and no headings.
    for (ItemGroup& group : groups) {
        if (!group.items.empty()) {
            group.heading = groupHeading(group.group, static_cast<int>(group.items.size()));
            shown.push_back(std::move(group));
        }
    }
    return shown;
}

std::vector<SidebarEntry> railEntries() {
    return {SidebarEntry::all, SidebarEntry::active, SidebarEntry::unfinished,
            SidebarEntry::completed, SidebarEntry::scheduled};
}

namespace {

std::vector<SidebarEntry> categoryEntries() {
    return {SidebarEntry::video,      SidebarEntry::music,    SidebarEntry::documents,
            SidebarEntry::compressed, SidebarEntry::programs, SidebarEntry::other};
}

}  // namespace

// Each label is the entry's name followed by its count in brackets, and the current view's entry
// is flagged as checked.
std::vector<CategoryMenuEntry> categoryMenuEntries(const DownloadsController& controller) {
    std::vector<CategoryMenuEntry> entries;
    for (SidebarEntry entry : categoryEntries()) {
        entries.push_back({entry,
                           sidebarLabel(entry) + QStringLiteral("  (") +
                               QString::number(controller.countFor(entry)) + QLatin1Char(')'),
                           controller.view() == entry});
    }
    return entries;
}

std::vector<SidebarEntry> tabEntries(const DownloadsController& controller) {
    // All comes first. A category gets a tab only when it has downloads or is the current view, so
    // the selected tab stays visible even after it empties.
    std::vector<SidebarEntry> entries{SidebarEntry::all};
    for (SidebarEntry entry : categoryEntries()) {
        if (controller.countFor(entry) > 0 || controller.view() == entry) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// The title reads "Downloads" whenever a visible tab already marks the view. It shows the view's
// own name when narrow, or for views that have no tab, such as the rail views.
QString topBarTitle(const DownloadsController& controller, bool wide) {
    const SidebarEntry view = controller.view();
    if (view == SidebarEntry::all) {
        return QStringLiteral("Downloads");
    }
    if (wide) {
        const auto tabs = tabEntries(controller);
        if (std::find(tabs.begin(), tabs.end(), view) != tabs.end()) {
            return QStringLiteral("Downloads");
        }
    }
    return sidebarLabel(view);
}

bool showsTabs(const DownloadsController& controller, bool wide) {
    // Tabs need the wide bar and at least one category besides All.
    return wide && tabEntries(controller).size() >= 2;
}

QStringList speedPills(const DownloadsController& controller, const QDateTime& now) {
    // The active count always shows; every other pill appears only when it has something to say.
    QStringList pills{QString::number(controller.activeCount()) + QStringLiteral(" active")};
    const int queued = controller.queuedCount();
    if (queued > 0) {
        pills << QString::number(queued) + QStringLiteral(" queued");
    }
    if (auto eta = totalEta(controller)) {
        pills << QStringLiteral("~") + *eta + QStringLiteral(" for all");
    }
    if (controller.settings().limit_speed) {
        pills << QStringLiteral("max ") + formatSpeed(controller.settings().speed_limit);
    }
    // `now` is passed in rather than read here, so the schedule text can be computed for a fixed
    // time.
    if (auto next = controller.nextScheduledRun(now)) {
        pills << QStringLiteral("schedule ") + formatNextRun(*next, now);
    }
    return pills;
}

QString rowSource(const DownloadItem& item) {
    // A failed row with a non-empty error shows the error in place of its source. A file download
    // falls through to the host of its URL.
    if (item.status == DownloadStatus::failed && item.error && !item.error->empty()) {
        return qstr(*item.error);
    }
    switch (item.kind) {
        case DownloadKind::hls:
            return QStringLiteral("HLS stream");
        case DownloadKind::ytdlp:
            return videoSite(qstr(item.url));
        case DownloadKind::file:
            break;
    }
    return hostOf(qstr(item.url));
}

QString rowTrailingText(const DownloadItem& item, const QDateTime& now,
                        std::optional<FileWork> work) {
    // Precedence: file work, then the time of completion (falling back to the time added), then
    // "Retry" for rows needing attention, then the ETA, and last the plain state.
    if (work) {
        return stateLabel(item, work);
    }
    if (item.status == DownloadStatus::completed) {
        return formatAdded(item.completed_at.value_or(item.added_at), now);
    }
    if (needsAttention(item)) {
        return QStringLiteral("Retry");
    }
    if (auto eta = etaLabel(item)) {
        return *eta;
    }
    return stateLabel(item);
}

namespace minimal {

// ---- RailButton -----------------------------------------------------------------------------

namespace {
constexpr int railIcon = 22;
// The smaller icon is used when the button's side is below fullSide, as in the paired rail.
constexpr int smallRailIcon = 20;
}  // namespace

RailButton::RailButton(const QString& icon, const QString& tooltip, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setAttribute(Qt::WA_Hover);  // repaints on entering and leaving
    setCursor(Qt::PointingHandCursor);
    // Tab focus only, so a mouse click does not take focus from the field being typed in.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(side_, side_);
    if (!tooltip.isEmpty()) {
        setToolTip(tooltip);
    }
}

void RailButton::setState(const QString& icon, bool selected, bool dot) {
    // refresh can call this every time; it repaints only when something changed.
    if (icon != icon_ || selected != selected_ || dot != dot_) {
        icon_ = icon;
        selected_ = selected;
        dot_ = dot;
        update();
    }
}

QSize RailButton::sizeHint() const {
    return {side_, side_};
}

void RailButton::setSide(int side) {
    if (side != side_) {
        side_ = side;
        // The fixed size follows the side, and sizeHint reports the same value.
        setFixedSize(side, side);
        update();
    }
}

void RailButton::keyPressEvent(QKeyEvent* event) {
    // Keys that clickOnReturn does not take fall back to the ordinary button handling, where Space
    // still clicks.
    if (!clickOnReturn(this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void RailButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = Brand::scheme();
    const QRectF box = QRectF(rect());
    // The corners and the icon shrink together with the button below fullSide.
    const qreal radius = side_ < fullSide ? 8 : 12;
    // Selection wins over hover: a selected button keeps its tint under the mouse.
    if (selected_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Brand::withOpacity(scheme.primary, 0.14));
        painter.drawRoundedRect(box, radius, radius);
    } else if (underMouse() || isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(scheme.surfaceContainerHigh);
        painter.drawRoundedRect(box, radius, radius);
    }
    const int icon = side_ < fullSide ? smallRailIcon : railIcon;
    const QRectF iconRect((width() - icon) / 2.0, (height() - icon) / 2.0, icon, icon);
    Brand::drawIcon(painter, iconRect, icon_, selected_ ? scheme.primary : scheme.onSurfaceVariant);
    if (dot_) {
        const QPointF centre(iconRect.right() - 1, iconRect.top() + 2);
        // The ring around the dot takes the colour behind the button, selected or not, so it cuts
        // the dot off from the icon.
        painter.setPen(QPen(selected_ ? scheme.surfaceContainerLowest : scheme.surface, 2));
        painter.setBrush(brand::seed);
        painter.drawEllipse(centre, 4.5, 4.5);
    }
    // The focus ring is painted last so that nothing hides it.
    if (hasFocus()) {
        Brand::drawFocusRing(painter, box, radius);
    }
}

// ---- Tab ------------------------------------------------------------------------------------

namespace {

QFont tabFont(const QFont& base, bool selected) {
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(selected ? QFont::DemiBold : QFont::Medium);
    return font;
}

}  // namespace

Tab::Tab(SidebarEntry entry, QWidget* parent) : QAbstractButton(parent), entry_(entry) {
    setAttribute(Qt::WA_Hover);  // repaints on entering and leaving
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setText(entry == SidebarEntry::all ? QStringLiteral("All") : sidebarLabel(entry));
}

void Tab::setSelected(bool selected) {
    if (selected != selected_) {
        selected_ = selected;
        update();
    }
}

QSize Tab::sizeHint() const {
    // Measured in the bolder selected font, so a tab keeps its width when it becomes selected. The
    // 28 px adds 14 px on each side.
    const qreal width = QFontMetricsF(tabFont(font(), true)).horizontalAdvance(text()) + 28;
    return {static_cast<int>(std::ceil(width)), 30};
}

void Tab::keyPressEvent(QKeyEvent* event) {
    if (!clickOnReturn(this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void Tab::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = Brand::scheme();
    if (selected_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(dashboard::cardColor(scheme));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    painter.setFont(tabFont(font(), selected_));
    painter.setPen(selected_ ? scheme.primary
                             : (underMouse() ? scheme.onSurface : scheme.onSurfaceVariant));
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        Brand::drawFocusRing(painter, QRectF(rect()), 8);
    }
}

// ---- LinkOrSearch ---------------------------------------------------------------------------

LinkOrSearch::LinkOrSearch(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    // At most 360 px wide and a fixed 42 px high; it grows up to that width as room allows.
    setMaximumWidth(360);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(42);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 5, 4);
    row->setSpacing(8);
    icon_ = new Glyph(QString::fromLatin1(icons::search), Ink::muted, 18, this);
    row->addWidget(icon_);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("Paste a link or search…"));
    field_->setFrame(false);
    field_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0px; }"
                       "QLineEdit:focus { border: none; }"));
    // The frame is painted by this widget rather than by the field, so the field's focus changes
    // must reach eventFilter to repaint it.
    field_->installEventFilter(this);
    row->addWidget(field_, 1);
    plus_ = new GlyphButton(QString::fromLatin1(icons::add), QStringLiteral("Add URL (Ctrl+N)"), 20,
                            this);
    row->addWidget(plus_);
    add_ = new GradientButton(QStringLiteral("download"), QStringLiteral("Add"), false, this);
    add_->hide();
    row->addWidget(add_);

    // A query typed in another layout stays visible here rather than filtering unseen.
    field_->setText(controller_.query());
    // Set before any signal is connected, so the state is right before changed() runs below.
    link_ = !extractUrls(field_->text()).isEmpty();
    connect(field_, &QLineEdit::textChanged, this, &LinkOrSearch::changed);
    connect(field_, &QLineEdit::returnPressed, this, &LinkOrSearch::submit);
    connect(plus_, &QToolButton::clicked, this, [this] {
        if (openAdd) {
            openAdd(std::nullopt);
        }
    });
    connect(add_, &QAbstractButton::clicked, this, &LinkOrSearch::submit);
    // The text was set before the connect, so textChanged did not fire for it; this call sets the
    // icon and the buttons for it.
    changed(field_->text());
}

void LinkOrSearch::changed(const QString& text) {
    link_ = !extractUrls(text).isEmpty();
    icon_->setGlyph(QString::fromLatin1(link_ ? icons::addLink : icons::search),
                    link_ ? Ink::primary : Ink::muted);
    plus_->setVisible(!link_);
    add_->setVisible(link_);
    // A link clears the controller's query, so pasting a link does not filter the list by it.
    // setQuery is called only on a real change.
    const QString query = link_ ? QString() : text;
    if (query != controller_.query()) {
        controller_.setQuery(query);
    }
}

void LinkOrSearch::submit() {
    const QStringList links = extractUrls(field_->text());
    // Return on plain search text does nothing here.
    if (links.isEmpty()) {
        return;
    }
    field_->clear();  // runs changed("") through textChanged
    // One link opens the add dialog with it, and several open the batch dialog one per line.
    // Either is skipped when its callback is empty.
    if (links.size() == 1) {
        if (openAdd) {
            openAdd(links.front());
        }
    } else if (openBatch) {
        openBatch(links.join(QLatin1Char('\n')));
    }
}

void LinkOrSearch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = Brand::scheme();
    painter.setBrush(scheme.surfaceContainerHigh);
    if (field_->hasFocus()) {
        // The 1.5 px focus border is inset by half its width, so the stroke stays inside the
        // widget.
        painter.setPen(QPen(scheme.primary, 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    } else {
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
}

bool LinkOrSearch::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        update();
    }
    // The base result is returned, so the focus events still reach the field.
    return QWidget::eventFilter(watched, event);
}

}  // namespace minimal
}  // namespace quillmar::ui
