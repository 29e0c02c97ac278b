/*
 * Shows two floating bars over the root widget and reports whether anything lies over it. A
 * message bar is a wrapping label that deletes itself after a few seconds. A notice has a Close
 * button and stays until it is clicked. Guarded pointers track both bars and go null once a bar is
 * deleted. placeBars stacks them at the bottom centre, and it runs on each resize of the root and
 * after each bar is added or closed.
 */
#include "app/src/desktop/navigator.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "app/src/ui/brand.hpp"

namespace quillmar::ui {

namespace {

constexpr int messageShownMs = 4000;
constexpr int messageBarWidth = 440;
constexpr int barMargin = 16;

QString barStyle(const char* name) {
    return QStringLiteral(
               "#%1 { background: %2; color: white; border-radius: 10px;"
               " font-size: 13px; }")
        .arg(QLatin1String(name), Brand::scheme().messageBarBackground.name());
}

// The width is at most 440 and at least 120, and otherwise the root's width less both margins: a
// 300-wide root gives 268, and a 100-wide root gives 120.
int barWidth(const QWidget* root) {
    return qMax(qMin(messageBarWidth, root->width() - 2 * barMargin), 120);
}

}  // namespace

// The filter moves with the root, so only the current root's resizes re-place the bars.
void Navigator::setRoot(QWidget* root) {
    if (root_) {
        root_->removeEventFilter(this);
    }
    root_ = root;
    if (root_) {
        root_->installEventFilter(this);
    }
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root_ && event->type() == QEvent::Resize) {
        placeBars();
    }
    return QObject::eventFilter(watched, event);
}

void Navigator::placeBars() {
    if (!root_) {
        return;
    }
    int bottom = root_->height() - barMargin;
    // Above the status bar: what it says (a limit, an update) stays in sight.
    for (const QWidget* status : root_->findChildren<QWidget*>(QStringLiteral("statusBar"))) {
        if (status->isVisibleTo(root_)) {
            bottom = qMin(bottom, status->mapTo(root_, QPoint(0, 0)).y() - 8);
        }
    }
    for (QWidget* bar :
         {static_cast<QWidget*>(notice_.data()), static_cast<QWidget*>(bar_.data())}) {
        if (bar == nullptr) {
            continue;
        }
        // Measured in the font its style sheet gives it, not the one it has before it is shown:
        // otherwise a third line is cut off.
        bar->ensurePolished();
        bar->setFixedWidth(barWidth(root_));
        // A wrapping label reports its wrapped height here; a widget without height-for-width
        // answers -1, so its size hint is used instead.
        bar->setFixedHeight(bar->heightForWidth(bar->width()) > 0
                                ? bar->heightForWidth(bar->width())
                                : bar->sizeHint().height());
        // The bar is centred: a 1180-wide root and a 440-wide bar give x = 370.
        bar->move((root_->width() - bar->width()) / 2, bottom - bar->height());
        bar->raise();
        bottom -= bar->height() + 8;
    }
}

bool Navigator::canGoBack() const {
    if (!root_) {
        return false;
    }
    // Any modal widget in the application counts, even one outside the root.
    if (QApplication::activeModalWidget() != nullptr) {
        return true;
    }
    const auto dialogs = root_->findChildren<QDialog*>();
    for (const QDialog* dialog : dialogs) {
        if (dialog->isVisible()) {
            return true;
        }
    }
    return false;
}

void Navigator::showMessage(const QString& text, bool replace) {
    if (!root_) {
        return;
    }
    if (bar_ && replace) {
        bar_->deleteLater();
        // deleteLater is deferred, so the pointer is cleared now. With replace unset, the earlier
        // bar keeps its place and timer but is no longer re-placed.
        bar_.clear();
    }
    auto* bar = new QLabel(text, root_);
    bar->setObjectName(QStringLiteral("messageBar"));
    bar->setWordWrap(true);
    bar->setMargin(12);
    bar->setStyleSheet(barStyle("messageBar"));
    bar_ = bar;
    placeBars();
    bar->show();
    // The bar is the timer's context, so a bar deleted sooner drops its timer.
    QTimer::singleShot(messageShownMs, bar, &QObject::deleteLater);
}

void Navigator::showNotice(const QString& text) {
    if (!root_) {
        return;
    }
    if (notice_) {
        notice_->deleteLater();
    }
    auto* notice = new QWidget(root_);
    notice->setObjectName(QStringLiteral("noticeBar"));
    // Without this attribute a plain QWidget does not paint its style sheet's background.
    notice->setAttribute(Qt::WA_StyledBackground);
    notice->setStyleSheet(barStyle("noticeBar"));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(12, 12, 8, 12);
    auto* label = new QLabel(text, notice);
    label->setObjectName(QStringLiteral("noticeText"));
    label->setWordWrap(true);
    // The text often names a file to look for: it can be selected and copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    row->addWidget(label, 1);
    auto* close = new QPushButton(QStringLiteral("Close"), notice);
    close->setObjectName(QStringLiteral("closeNotice"));
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent;"
                                        " border: none; font-weight: 600; padding: 4px 8px; }")
                             .arg(Brand::scheme().messageBarAction.name()));
    row->addWidget(close, 0, Qt::AlignTop);
    QPointer<Navigator> self(this);
    // The notice is the connection's context and the Navigator is guarded, so the handler never
    // runs without its notice and never touches a destroyed Navigator.
    connect(close, &QPushButton::clicked, notice, [self, notice] {
        notice->hide();
        notice->deleteLater();
        if (self) {
            // Clearing before re-placing lets the message bar drop into the notice's place.
            self->notice_.clear();
            self->placeBars();
        }
    });
    notice_ = notice;
    placeBars();
    notice->show();
}

QString Navigator::currentNotice() const {
    if (!notice_) {
        return {};
    }
    const auto* label = notice_->findChild<QLabel*>(QStringLiteral("noticeText"));
    return label != nullptr ? label->text() : QString();
}

QString Navigator::currentMessage() const {
    return bar_ ? bar_->text() : QString();
}

}  // namespace quillmar::ui
