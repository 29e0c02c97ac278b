/*
 * Builds the classic layout's download list: a stack that switches between the table view and an
 * empty-state panel, plus the helpers that turn a download into its source line, status text and
 * double-click action. refresh() is the one entry point. It brings the table model up to the
 * controller's visible list, picks the stacked page by row count, repaints the selection and sort
 * marks, and starts or stops a repaint timer while any visible row shows an indeterminate bar. The
 * list tracks its own width against compactBelow and asks the view to refit its columns only when
 * that edge is crossed. The empty state reads the controller's view and search text to choose
 * between a "nothing matches" message and an invitation to add a link.
 */
#include "app/src/ui/download_list.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/download_table.hpp"
#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {
namespace {

// Joins the parts of a source line or a status detail, as in "<site> · <link>" or "<eta> · 8
// conn".
const QString middleDot = QStringLiteral(" · ");

// The round badge of the empty state: a crossed-out filter in the outline colour for a filtered
// view, else a download arrow shaded with the brand gradient.
class EmptyBadge : public QWidget {
  public:
    // With a fixed 72×72 size, the circle inset by one pixel on each side has a diameter of 70.
    explicit EmptyBadge(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }
    // Repaints only when the state flips, so EmptyState::refresh() can call this on every refresh
    // at no cost.
    void setFiltered(bool filtered) {
        if (filtered != filtered_) {
            filtered_ = filtered;
            update();
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        const ColorScheme scheme = Brand::scheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by one pixel so the antialiased edge of the circle stays inside the widget.
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(filtered_ ? scheme.surfaceContainerHigh : Brand::withOpacity(brand::seed, 0.12));
        p.drawEllipse(circle);
        // The 36-pixel glyph is centred, reaching 18 pixels to each side of the circle's centre.
        const QRectF glyph(circle.center().x() - 18, circle.center().y() - 18, 36, 36);
        if (filtered_) {
            Brand::drawIcon(p, glyph, QStringLiteral("filter_alt_off"), scheme.outline);
            return;
        }
        // The icon as a mask, filled with the gradient.
        const qreal ratio = devicePixelRatioF();
        // The mask is sized in device pixels, so 36×36 at a ratio of 2 gives 72×72. It is tagged
        // with the ratio so drawImage places it back at 36 logical pixels and it stays sharp on
        // dense screens.
        QImage mask((glyph.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        mask.setDevicePixelRatio(ratio);
        mask.fill(Qt::transparent);
        {
            QPainter m(&mask);
            m.setRenderHint(QPainter::Antialiasing);
            Brand::drawIcon(m, QRectF(QPointF(0, 0), glyph.size()), QStringLiteral("download"),
                            Qt::black);
            // SourceIn keeps the gradient only where the black icon left alpha, so the arrow's
            // shape carries the gradient and the rest of the mask stays transparent.
            m.setCompositionMode(QPainter::CompositionMode_SourceIn);
            m.fillRect(QRectF(QPointF(0, 0), glyph.size()),
                       Brand::gradient(QRectF(QPointF(0, 0), glyph.size())));
        }
        p.drawImage(glyph.topLeft(), mask);
    }

  private:
    // Starts filtered; EmptyState's constructor calls refresh(), which sets the real state before
    // the first show.
    bool filtered_ = true;
};

// The label's look comes from the "keyCap" rule in EmptyState's style sheet; this function only
// names it.
QLabel* keyCap(const QString& text, QWidget* parent) {
    auto* cap = new QLabel(text, parent);
    cap->setObjectName(QStringLiteral("keyCap"));
    return cap;
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------------

QString sourceLine(const DownloadItem& item) {
    const QString url = qstr(item.url);
    switch (item.kind) {
        case DownloadKind::ytdlp: {
            // The quality choice travels in the fragment; it is not part of the address shown.
            const qsizetype hash = url.indexOf(QLatin1Char('#'));
            return videoSite(url) + middleDot + (hash < 0 ? url : url.left(hash));
        }
        case DownloadKind::hls:
            return QStringLiteral("HLS") + middleDot + url;
        case DownloadKind::file:
            // Plain files leave the switch and show the bare link.
            break;
    }
    return url;
}

// The checks run in a fixed order, and the first that applies wins: work on the files, then
// conversion, then a failed download waiting to retry, then the plain status.
StatusText statusText(const DownloadItem& item, std::optional<FileWork> work) {
    if (work) {
        // Ends when the engine answers, however long the disk takes.
        return {
            *work == FileWork::renaming ? QStringLiteral("Renaming…") : QStringLiteral("Moving…"),
            QStringLiteral("waits for its folder")};
    }
    // Read once here because the downloading, retrying and failed cases all use it as a detail or
    // a condition.
    const QString error = item.error ? qstr(*item.error) : QString();
    if (item.converting) {
        return {QStringLiteral("Converting to MP4…"), QStringLiteral("with ffmpeg")};
    }
    // A failed download with a retry time shows the clock time instead of "Failed" and keeps the
    // error as the detail.
    if (item.status == DownloadStatus::failed && item.retry_at) {
        return {QStringLiteral("Retrying at ") + formatClock(*item.retry_at), error};
    }
    switch (item.status) {
        case DownloadStatus::downloading: {
            QStringList parts;
            if (!error.isEmpty()) {
                // Nothing arrives (the tooltip says why): no time left can be told.
                parts << QStringLiteral("waiting for the network");
            } else if (item.total) {
                // Remaining bytes are the total minus those downloaded, taken against the current
                // speed. When formatEta gives no value, the time part is left out.
                if (auto eta = formatEta(*item.total - item.downloaded, item.speed)) {
                    parts << *eta;
                }
            }
            // The connection count is always added, so a downloading item never has an empty
            // detail.
            parts << QString::number(item.connections) + QStringLiteral(" conn");
            if (item.speed_limit > 0) {
                parts << QStringLiteral("max ") + formatSpeed(item.speed_limit);
            }
            // The title is the current speed; the detail is the parts joined by the middle dot,
            // such as "<eta> · 8 conn · max <limit>".
            return {formatSpeed(item.speed), parts.join(middleDot)};
        }
        case DownloadStatus::queued:
            return {QStringLiteral("Queued"), {}};
        case DownloadStatus::scheduled:
            return {QStringLiteral("Scheduled"), QStringLiteral("waits for the scheduler")};
        case DownloadStatus::paused:
            // Such a download cannot continue where it stopped.
            if (item.downloaded >= 1 && resumableOf(item) == false && item.total) {
                return {QStringLiteral("Paused"), QStringLiteral("restarts from 0")};
            }
            return {QStringLiteral("Paused"), {}};
        case DownloadStatus::completed:
            return {QStringLiteral("Completed"), {}};
        case DownloadStatus::failed:
            return {QStringLiteral("Failed"), error};
    }
    // Reached only for a status value outside the enumerators handled above.
    return {};
}

void primaryAction(DownloadsController& controller, const DownloadItem& item) {
    // A completed download opens its file at the full path; any other download is handed to
    // controller.toggle.
    if (item.status == DownloadStatus::completed) {
        openFile(fullPath(item));
        return;
    }
    controller.toggle(item);
}

// ---- the list ---------------------------------------------------------------------------------

DownloadList::DownloadList(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("downloadList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    // The view creates and owns its model; model_ is kept so refresh() can update the model and
    // count its rows directly.
    view_ = new DownloadTableView(controller, stack_);
    model_ = view_->rowsModel();
    // Both pages live in one stack; refresh() chooses which page is current.
    empty_ = new EmptyState(controller, stack_);
    stack_->addWidget(view_);
    stack_->addWidget(empty_);

    // Runs only while some row shows a running bar.
    busyTimer_ = new QTimer(this);
    // 33 ms gives about 30 repaints a second for the running segment of an indeterminate bar.
    busyTimer_->setInterval(33);
    connect(busyTimer_, &QTimer::timeout, this, &DownloadList::tickBusy);

    // Seeds the compact state from the current width; resizeEvent corrects it once the list gets
    // its real size.
    compact_ = width() < compactBelow;
    applyCompact();
    refresh();
}

DownloadList::~DownloadList() = default;

QTableView* DownloadList::table() const {
    return view_;
}

bool DownloadList::showsEmptyState() const {
    return stack_->currentWidget() == empty_;
}

void DownloadList::refresh() {
    // The model goes first, so rowCount() below reflects the controller's current visible list.
    model_->refresh();
    const bool empty = model_->rowCount() == 0;
    bool busy = false;
    // The scan runs only when the controller reports active downloads, and it stops at the first
    // visible row whose bar is indeterminate.
    if (controller_.activeCount() > 0) {
        const auto& items = controller_.items();
        for (std::size_t at : controller_.visibleIndexes()) {
            if (SlimProgress::isIndeterminate(items[at])) {
                busy = true;
                break;
            }
        }
    }
    // The empty panel is refreshed only when it is about to be shown, so its filtered/unfiltered
    // look matches the current view.
    if (empty) {
        empty_->refresh();
        stack_->setCurrentWidget(empty_);
    } else {
        stack_->setCurrentWidget(view_);
    }
    // The selection and the sort mark are drawn from the controller.
    view_->viewport()->update();
    view_->horizontalHeader()->viewport()->update();
    // The timer starts only if idle, because start() restarts the interval. Refreshes arriving
    // faster than 33 ms would otherwise keep postponing the tick, and the bar would freeze.
    if (busy && !busyTimer_->isActive()) {
        busyTimer_->start();
    } else if (!busy) {
        busyTimer_->stop();
    }
}

// A repaint is enough: the delegate reads a new phase from its own clock for every paint.
void DownloadList::tickBusy() {
    view_->viewport()->update();
}

void DownloadList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Uses the event's new size. The stored state means columns are refitted only when the width
    // crosses 780, not on every resize.
    const bool compact = event->size().width() < compactBelow;
    if (compact != compact_) {
        compact_ = compact;
        applyCompact();
    }
}

void DownloadList::applyCompact() {
    // The view also refits on its own resizes; this call passes it the new mode.
    view_->fitColumns(compact_);
}

// ---- empty state ------------------------------------------------------------------------------

EmptyState::EmptyState(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->addStretch(1);

    badge_ = new EmptyBadge(this);
    column->addWidget(badge_, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("emptyTitle"));
    title_->setAlignment(Qt::AlignCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);

    auto* filteredLine = new QLabel(QStringLiteral("No downloads match this view."), this);
    filteredLine->setObjectName(QStringLiteral("emptyLine"));
    filteredLine_ = filteredLine;
    column->addWidget(filteredLine_, 0, Qt::AlignHCenter);

    inviteLine_ = new QWidget(this);
    auto* invite = new QHBoxLayout(inviteLine_);
    invite->setContentsMargins(0, 0, 0, 0);
    invite->setSpacing(0);
    // Every plain part of the invitation shares the "emptyLine" object name, so one rule in the
    // style sheet colours them all.
    auto muted = [this](const QString& text) {
        auto* label = new QLabel(text, inviteLine_);
        label->setObjectName(QStringLiteral("emptyLine"));
        return label;
    };
    // The sentence is built from separate labels so that Ctrl and N can be drawn as key caps
    // between the plain text.
    invite->addWidget(muted(QStringLiteral("Copy a link and press ")));
    invite->addWidget(keyCap(QStringLiteral("Ctrl"), inviteLine_));
    invite->addWidget(muted(QStringLiteral(" + ")));
    invite->addWidget(keyCap(QStringLiteral("N"), inviteLine_));
    invite->addWidget(muted(QStringLiteral(", or send it from the browser.")));
    column->addWidget(inviteLine_, 0, Qt::AlignHCenter);

    column->addSpacing(8);
    auto* add = new GradientButton(QString::fromLatin1(icons::addLink), QStringLiteral("Add URL"),
                                   true, this);
    add->setObjectName(QStringLiteral("emptyAddButton"));
    // The add dialog opens with this panel as its parent and works on the same controller.
    connect(add, &QAbstractButton::clicked, this, [this] { showAddDialog(this, controller_); });
    addButton_ = add;
    column->addWidget(addButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Sets visibility, texts and the style sheet before the first show.
    refresh();
}

QSize EmptyState::minimumSizeHint() const {
    // Height 0 lets the shared stack shrink below this panel's content, as the header explains;
    // the width stays Qt's own hint.
    return {QWidget::minimumSizeHint().width(), 0};
}

void EmptyState::refresh() {
    // The search text counts as typed: blanks alone make the view a filtered one.
    filtered_ = controller_.view() != SidebarEntry::all || !controller_.query().isEmpty();
    // badge_ is always the EmptyBadge made in the constructor, so the cast holds.
    static_cast<EmptyBadge*>(badge_)->setFiltered(filtered_);
    title_->setText(filtered_ ? QStringLiteral("Nothing here")
                              : QStringLiteral("No downloads yet"));
    // The filtered line and the invitation with its button exclude each other: exactly one message
    // shows.
    filteredLine_->setVisible(filtered_);
    inviteLine_->setVisible(!filtered_);
    addButton_->setVisible(!filtered_);

    // Colours come from the current scheme on each refresh, so a theme change appears at the next
    // refresh.
    const ColorScheme scheme = Brand::scheme();
    const QString sheet =
        QStringLiteral(
            "QLabel#emptyTitle { font-size: 20px; font-weight: 700; color: %1; }"
            "QLabel#emptyLine { font-size: 13px; color: %2; }"
            "QLabel#keyCap { font-size: 12px; font-weight: 600; color: %1; background: %3;"
            " border: 1px solid %4; border-bottom-width: 2px; border-radius: 4px;"
            " padding: 0px 5px; margin: 0px 2px; }")
            .arg(scheme.onSurface.name(), scheme.onSurfaceVariant.name(),
                 scheme.surfaceContainerHigh.name(), scheme.outline.name());
    // Compared first because setting a style sheet repolishes the panel and all its children even
    // when the text is the same.
    if (styleSheet() != sheet) {
        setStyleSheet(sheet);
    }
}

}  // namespace quillmar::ui
