// The details pane of the classic layout and its progress ring.

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/details_pane.hpp"
#include "app/src/ui/layouts/item_views.hpp"

namespace quillmar::ui {
namespace {

// Inner margin of the pane on every side. contentWidth below takes it off twice, together with two
// more pixels, from the pane's fixed width.
constexpr int padding = 16;
constexpr int contentWidth = DetailsPane::paneWidth - 2 - 2 * padding;
constexpr int tileSide = 34;
constexpr int labelColumn = 92;
// Width left for a fact's value: the content width less the label column and the grid's 8-pixel
// horizontal spacing set in the constructor.
constexpr int valueWidth = contentWidth - labelColumn - 8;
// Colour of the address line, fed into the pane's style sheet in setItem.
const QColor urlColor{0x0E, 0xA5, 0xE9};

// `text` broken into at most `lines` lines of `width` (anywhere when a word is too long), the
// last one cut with an ellipsis when text is left over.
QString clampLines(const QString& text, const QFont& font, int width, int lines) {
    // Lines are laid out one at a time, so only the first `lines` are ever measured. Wrapping
    // breaks inside a word only when a single word is wider than `width`.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList shown;
    layout.beginLayout();
    // The loop stops early when the text runs out, so short text gives fewer lines. With `lines`
    // of zero or less nothing is laid out and the result is empty.
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        const int start = line.textStart();
        // The last allowed line takes all the remaining text, not just what fits, and elides it to
        // one line. For example, with lines = 2 and text that wraps to four lines, the result is
        // the first line, then lines two to four squeezed into one with a trailing ellipsis.
        if (i == lines - 1) {
            shown << QFontMetrics(font).elidedText(text.mid(start), Qt::ElideRight, width);
        } else {
            // Earlier lines keep exactly the laid-out slice, trimmed of the space left at the
            // break.
            shown << text.mid(start, line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

// A label that keeps its whole text as the property "fullText" and shows it clamped.
void setClamped(QLabel* label, const QString& text, int width, int lines) {
    // The property keeps the uncut text beside the shown, possibly cut, text.
    label->setProperty("fullText", text);
    label->setText(clampLines(text, label->font(), width, lines));
}

QLabel* smallLabel(QWidget* parent, int pixels, QFont::Weight weight, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    label->setFont(font);
    // Plain text, so file names, paths and addresses are shown as they are and never read as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

bool pausable(const DownloadItem& item) {
    return DownloadsController::isPausable(item);
}

}  // namespace

// ---- progress ring ----------------------------------------------------------------------------

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressRing"));
    setFixedSize(128, 128);
    // The timer drives only the indeterminate sweep. It is created idle and started by showEvent
    // or setItem.
    timer_ = new QTimer(this);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Advances the phase by 0.012 of a turn per 16 ms tick and keeps it in [0, 1) by dropping
        // the whole part: 0.995 becomes 1.007, then 0.007. A full turn takes about 84 ticks,
        // roughly 1.3 seconds.
        phase_ = phase_ + 0.012 - static_cast<int>(phase_ + 0.012);
        update();
    });
}

bool ProgressRing::indeterminate() const {
    return SlimProgress::isIndeterminate(item_);
}

void ProgressRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only an item with no known progress animates; a determinate ring is repainted through
    // setItem alone.
    if (indeterminate()) {
        timer_->start();
    }
}

void ProgressRing::hideEvent(QHideEvent* event) {
    // No animation while nobody can see it.
    timer_->stop();
    QWidget::hideEvent(event);
}

void ProgressRing::setItem(const DownloadItem& item) {
    item_ = item;
    label_ = percentLabel(item);
    // Starts the sweep only when the item has no known progress and the ring is on screen. Every
    // other case stops it, so a download that gains a known size stops the animation.
    if (indeterminate() && isVisible()) {
        if (!timer_->isActive()) {
            timer_->start();
        }
    } else {
        timer_->stop();
    }
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    const ColorScheme s = Brand::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    constexpr qreal stroke = 10;
    // The ring is inset by half the stroke so the 10-pixel pen stays inside the 128-pixel square.
    const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // First the full track, then the progress arc drawn over it in the status colour.
    QPen pen(s.surfaceContainerHighest, stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawEllipse(ring);
    pen.setColor(progressColor(item_, s));
    p.setPen(pen);
    // Angles in 1/16 degree, counter-clockwise from three o'clock; the ring starts at twelve.
    if (indeterminate()) {
        // A quarter-turn arc drawn clockwise (negative span) whose start moves clockwise as the
        // phase grows. At phase 0.25 the start is 1440 − 1440 = 0, three o'clock.
        const int start = 90 * 16 - static_cast<int>(phase_ * 360 * 16);
        p.drawArc(ring, start, -90 * 16);
    } else {
        const qreal value = DownloadsController::progressOf(item_);
        if (value > 0) {
            // The fraction maps to degrees clockwise from twelve: 0.25 gives a span of −1440
            // sixteenths, a quarter turn down to three o'clock. Zero progress draws no arc at all.
            p.drawArc(ring, 90 * 16, -static_cast<int>(value * 360 * 16));
        }
    }
    QFont font = this->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(s.onSurface);
    // The percentage is centred over the whole widget, inside the ring.
    p.drawText(rect(), Qt::AlignCenter, label_);
}

// ---- details pane -----------------------------------------------------------------------------

std::vector<std::pair<QString, QString>> DetailsPane::facts(const DownloadItem& item,
                                                            std::optional<FileWork> work) {
    // Rows come out in a fixed order. Speed and connections appear only while downloading, time
    // left only when etaLabel yields one, and the error only for a failed item with a non-empty
    // message. At most eight rows occur together, within the nine rows the pane builds.
    const bool downloading = item.status == DownloadStatus::downloading;
    std::vector<std::pair<QString, QString>> rows;
    rows.emplace_back(QStringLiteral("Status"), stateLabel(item, work));
    if (downloading) {
        rows.emplace_back(QStringLiteral("Speed"), formatSpeed(item.speed));
    }
    if (auto eta = etaLabel(item)) {
        rows.emplace_back(QStringLiteral("Time left"), *eta);
    }
    rows.emplace_back(QStringLiteral("Size"), bytesLabel(item));
    if (downloading) {
        rows.emplace_back(QStringLiteral("Connections"), QString::number(item.connections));
    }
    rows.emplace_back(QStringLiteral("Save to"), qstr(item.save_dir));
    rows.emplace_back(QStringLiteral("Resumable"), resumableLabel(item));
    rows.emplace_back(QStringLiteral("Added"), formatAdded(item.added_at));
    if (item.status == DownloadStatus::failed && item.error && !item.error->empty()) {
        rows.emplace_back(QStringLiteral("Error"), qstr(*item.error));
    }
    return rows;
}

DetailsPane::DetailsPane(DownloadsController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("detailsPane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(14);

    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    tile_ = new FileTile(Category::other, tileSide, true, this);
    top->addWidget(tile_, 0, Qt::AlignTop);
    name_ = smallLabel(this, 14, QFont::DemiBold, QStringLiteral("detailsName"));
    // The width is fixed so that setItem can clamp the name to name_->width(). It is the content
    // width less the tile and the 10-pixel spacing.
    name_->setFixedWidth(contentWidth - tileSide - 10);
    top->addWidget(name_, 1, Qt::AlignVCenter);
    column->addLayout(top);

    ring_ = new ProgressRing(this);
    column->addWidget(ring_, 0, Qt::AlignHCenter);

    factsBox_ = new QWidget(this);
    auto* grid = new QGridLayout(factsBox_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnMinimumWidth(0, labelColumn);
    // Room for every fact a download can have.
    for (int i = 0; i < 9; ++i) {
        auto* label = smallLabel(factsBox_, 12, QFont::Normal, QStringLiteral("factLabel"));
        label->setFixedWidth(labelColumn);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* value = smallLabel(factsBox_, 12, QFont::DemiBold, QStringLiteral("factValue"));
        value->setFixedWidth(valueWidth);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Values can be selected and copied, such as the save path or the error text.
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(label, i, 0);
        grid->addWidget(value, i, 1);
        factRows_.emplace_back(label, value);
    }
    column->addWidget(factsBox_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    primary_ = new QPushButton(this);
    primary_->setObjectName(QStringLiteral("detailsPrimary"));
    folder_ = new QPushButton(QStringLiteral("Folder"), this);
    folder_->setObjectName(QStringLiteral("detailsFolder"));
    for (QPushButton* button : {primary_, folder_}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setIconSize(QSize(18, 18));
        buttons->addWidget(button, 1);
    }
    connect(primary_, &QPushButton::clicked, this, [this] {
        // Mirrors the label chosen in setItem. A completed item opens its file; any other item is
        // handed to the controller to toggle, and that case is labelled Pause or Resume.
        if (item_.status == DownloadStatus::completed) {
            openFile(fullPath(item_));
        } else {
            controller_.toggle(item_);
        }
    });
    connect(folder_, &QPushButton::clicked, this, [this] {
        // Until the look at the file ends, which lasts as long as its disk takes to answer.
        folder_->setEnabled(false);
        folder_->setText(QStringLiteral("Opening…"));
        // The callback may run after the pane is gone, so it holds a guarded pointer and does
        // nothing once the pane has been destroyed.
        QPointer<DetailsPane> self(this);
        showInFolder(fullPath(item_), [self] {
            if (self) {
                self->folder_->setEnabled(true);
                self->folder_->setText(QStringLiteral("Folder"));
            }
        });
    });
    column->addLayout(buttons);

    url_ = smallLabel(this, 12, QFont::Normal, QStringLiteral("detailsUrl"));
    url_->setFixedWidth(contentWidth);
    column->addWidget(url_);
    column->addStretch(1);
}

void DetailsPane::setItem(const DownloadItem& item) {
    item_ = item;
    const ColorScheme s = Brand::scheme();
    // The sheet is rebuilt from the current scheme on each call, so a theme change shows on the
    // next item update.
    const QString sheet =
        (QStringLiteral("QPushButton#detailsPrimary, QPushButton#detailsFolder {"
                        " background: transparent; color: %1; border: 1px solid %2;"
                        " border-radius: 10px; padding: 6px 10px; font-weight: 600; }"
                        "QPushButton#detailsPrimary:hover, QPushButton#detailsFolder:hover"
                        " { background: %3; }"
                        "QLabel#detailsName, QLabel#factValue { color: %4; }"
                        "QLabel#factLabel { color: %5; }"
                        "QLabel#detailsUrl { color: %6; }")
             .arg(s.primary.name(), s.outline.name(),
                  Brand::withOpacity(s.primary, 0.08).name(QColor::HexArgb), s.onSurface.name(),
                  s.onSurfaceVariant.name(), urlColor.name()));
    // Applying a style sheet restyles the pane and all its children, so an unchanged sheet is not
    // applied again.
    if (styleSheet() != sheet) {
        setStyleSheet(sheet);
    }

    tile_->setCategory(item.category);
    setClamped(name_, qstr(item.file_name), name_->width(), 2);
    ring_->setItem(item);

    const auto rows = facts(item, controller_.fileWork(item.id));
    // Rows are reused by position. Labels past the fact count are hidden, not removed, and shown
    // again when a later item has more facts.
    for (std::size_t i = 0; i < factRows_.size(); ++i) {
        auto [label, value] = factRows_[i];
        const bool shown = i < rows.size();
        label->setVisible(shown);
        value->setVisible(shown);
        if (!shown) {
            continue;
        }
        label->setText(rows[i].first);
        setClamped(value, rows[i].second, valueWidth, 3);
        // Only the Error row is coloured; the others get an empty sheet. This way a label that
        // showed an error for one item loses the colour when the same position holds another fact.
        const bool error = rows[i].first == QStringLiteral("Error");
        const QString look = error ? QStringLiteral("color: %1;").arg(s.error.name()) : QString();
        if (value->styleSheet() != look) {
            value->setStyleSheet(look);
        }
    }

    // The button follows the same cases as its click handler: Open for completed, Pause when the
    // controller deems the item pausable, otherwise Resume.
    if (item.status == DownloadStatus::completed) {
        primary_->setText(QStringLiteral("Open"));
        primary_->setIcon(Brand::icon(QStringLiteral("open_in_new"), s.primary));
    } else if (pausable(item)) {
        primary_->setText(QStringLiteral("Pause"));
        primary_->setIcon(Brand::icon(QString::fromLatin1(icons::pause), s.primary));
    } else {
        primary_->setText(QStringLiteral("Resume"));
        primary_->setIcon(Brand::icon(QString::fromLatin1(icons::play), s.primary));
    }
    folder_->setIcon(Brand::icon(QStringLiteral("folder"), s.primary));
    // The address is clamped to two lines across the full content width, with its uncut text kept
    // in fullText.
    setClamped(url_, qstr(item.url), contentWidth, 2);
}

}  // namespace quillmar::ui
