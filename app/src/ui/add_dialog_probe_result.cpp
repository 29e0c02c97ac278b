// What the add dialog shows for a probe result: the information chips, the quality choice and
// the tools card. Rebuilt when the result or the tools progress changes, never while the person
// types in them.

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/add_dialog_chips.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

// Takes items from index 0 until the layout is empty. Widgets are hidden at once, so they leave
// the screen before the rebuild adds new ones, but are deleted later through the event loop rather
// than here, so a widget whose signal led to this rebuild is not destroyed mid-handler. Spacer and
// stretch items are freed by the delete of the item.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace

// Chips are cleared first, then left empty when there is no probe result or the result needs
// tools. When variantInfo_ is set its chips are shown instead of info_'s, and the layout is
// assumed to be a QHBoxLayout. The trailing stretch keeps the chips packed to the left.
void AddDialog::rebuildInfo() {
    clearLayout(infoChips_->layout());
    if (!info_ || info_->needs_tools) {
        return;
    }
    const UrlInfo& shown = variantInfo_ ? *variantInfo_ : *info_;
    auto* row = static_cast<QHBoxLayout*>(infoChips_->layout());
    for (const ChipSpec& chip : infoChips(shown)) {
        row->addWidget(infoChip(chip.icon, chip.text, infoChips_));
    }
    row->addStretch(1);
}

// The button list and the combo pointer are reset because the widgets they point to are being
// deleted by clearLayout. A yt-dlp result with variants gets exclusive chips. Any other result
// gets a combo, but only with two or more variants. Zero or one variant otherwise shows nothing.
// syncQuality at the end marks the current variant_ in whichever form was built.
void AddDialog::rebuildQuality() {
    clearLayout(qualityBox_->layout());
    qualityButtons_.clear();
    qualityCombo_ = nullptr;
    if (!info_) {
        return;
    }
    auto* box = static_cast<QVBoxLayout*>(qualityBox_->layout());
    const std::vector<StreamVariant>& variants = info_->variants;
    if (info_->kind == DownloadKind::ytdlp && !variants.empty()) {
        auto* title = new QLabel(QStringLiteral("Quality"), qualityBox_);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        box->addWidget(title);
        auto* group = new QButtonGroup(qualityBox_);
        group->setExclusive(true);
        // Video row first, then audio: a variant counts as video when it has a height. Example:
        // 1080p and 720p with heights plus an audio-only variant give a Video row of two chips and
        // an Audio row of one. A group with no members gets no row.
        for (const bool video : {true, false}) {
            std::vector<const StreamVariant*> members;
            for (const StreamVariant& variant : variants) {
                if (variant.height.has_value() == video) {
                    members.push_back(&variant);
                }
            }
            if (members.empty()) {
                continue;
            }
            auto* line = new QWidget(qualityBox_);
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            auto* icon = new QLabel(line);
            // followTheme runs the lambda now and again after each theme change, so the icon is
            // redrawn in the new colours.
            Brand::followTheme(icon, [icon, video] {
                icon->setPixmap(iconPixmap(video ? icons::film : icons::musicNote, 16));
            });
            row->addWidget(icon);
            row->addWidget(
                new QLabel(video ? QStringLiteral("Video") : QStringLiteral("Audio"), line));
            for (const StreamVariant* variant : members) {
                auto* chip = choiceChip(qstr(variant->label), line);
                group->addButton(chip);
                row->addWidget(chip);
                // Pairs each chip with its variant so that syncQuality can check the one equal to
                // variant_.
                qualityButtons_.emplace_back(chip, *variant);
                // Captured by value, so the click does not depend on info_->variants still holding
                // the same element.
                const StreamVariant chosen = *variant;
                connect(chip, &QToolButton::clicked, this,
                        [this, chosen] { chooseVariant(chosen); });
            }
            row->addStretch(1);
            box->addWidget(line);
        }
    } else if (variants.size() >= 2) {
        qualityCombo_ = new QComboBox(qualityBox_);
        qualityCombo_->setObjectName(QStringLiteral("qualityCombo"));
        for (const StreamVariant& variant : variants) {
            qualityCombo_->addItem(qstr(variant.label));
        }
        auto* field = new QWidget(qualityBox_);
        auto* layout = new QVBoxLayout(field);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QLabel(QStringLiteral("Quality"), field));
        layout->addWidget(qualityCombo_);
        box->addWidget(field);
        // activated fires only on the person's choice, not on setCurrentIndex from syncQuality, so
        // syncing does not call chooseVariant again. The index is checked against the current
        // variants before use.
        connect(qualityCombo_, &QComboBox::activated, this, [this](int index) {
            if (info_ && index >= 0 && static_cast<std::size_t>(index) < info_->variants.size()) {
                chooseVariant(info_->variants[static_cast<std::size_t>(index)]);
            }
        });
    }
    syncQuality();
}

// Checks the chip equal to variant_ and unchecks the rest, so none is checked when variant_ is
// unset. For the combo, the last matching index wins; without a match the combo keeps its index.
void AddDialog::syncQuality() {
    for (auto& [button, variant] : qualityButtons_) {
        button->setChecked(variant_ && variant == *variant_);
    }
    if (qualityCombo_ && info_ && variant_) {
        for (std::size_t i = 0; i < info_->variants.size(); ++i) {
            if (info_->variants[i] == *variant_) {
                qualityCombo_->setCurrentIndex(static_cast<int>(i));
            }
        }
    }
}

// Heading and explanation always appear. Below them comes the install button while no progress is
// known, else a bar and progress text. An error label is added under either.
void AddDialog::rebuildTools() {
    clearLayout(toolsCard_->layout());
    auto* card = static_cast<QVBoxLayout*>(toolsCard_->layout());
    auto* heading = new QLabel(QStringLiteral("YouTube / Facebook video"), toolsCard_);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    card->addWidget(heading);
    auto* text = new QLabel(
        QStringLiteral("YouTube and Facebook downloads use yt-dlp, with Deno and FFmpeg to read "
                       "the page and join video and audio. They are free and are downloaded once "
                       "from their official GitHub releases (about 270 MB; less if FFmpeg is "
                       "already installed)."),
        toolsCard_);
    text->setWordWrap(true);
    card->addWidget(text);
    if (!toolsProgress_) {
        auto* install = dialogButton(QStringLiteral("Install video support"), toolsCard_);
        install->setObjectName(QStringLiteral("installToolsButton"));
        setThemedIcon(install, QStringLiteral("download"));
        connect(install, &QPushButton::clicked, this, &AddDialog::installTools);
        card->addWidget(install, 0, Qt::AlignLeft);
    } else {
        auto* bar = new QProgressBar(toolsCard_);
        bar->setTextVisible(false);
        // With a known non-zero total the bar counts in thousandths of the clamped fraction.
        // Example: 1 MB of 3 MB gives 0.333, so 333. An unknown or zero total sets range 0..0,
        // which Qt shows as a busy bar, and avoids dividing by zero.
        if (toolsProgress_->total && *toolsProgress_->total != 0) {
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(qBound(0.0,
                                                  static_cast<double>(toolsProgress_->received) /
                                                      static_cast<double>(*toolsProgress_->total),
                                                  1.0) *
                                           1000));
        } else {
            bar->setRange(0, 0);
        }
        card->addWidget(bar);
        auto* line = new QLabel(toolsProgressText(*toolsProgress_), toolsCard_);
        line->setObjectName(QStringLiteral("toolsProgress"));
        card->addWidget(line);
    }
    if (toolsError_) {
        auto* failed = errorLabel(toolsCard_);
        failed->setObjectName(QStringLiteral("toolsError"));
        failed->setText(QStringLiteral("Install failed: ") + *toolsError_);
        card->addWidget(failed);
    }
}

}  // namespace quillmar::ui
