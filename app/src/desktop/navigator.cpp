#include "app/src/desktop/navigator.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include "app/src/ui/brand.hpp"

namespace quillmar::ui {

namespace {

constexpr int messageShownMs = 4000;
constexpr int messageBarWidth = 440;

}  // namespace

bool Navigator::canGoBack() const {
    if (!root_) {
        return false;
    }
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
        bar_.clear();
    }
    auto* bar = new QLabel(text, root_);
    bar->setObjectName(QStringLiteral("messageBar"));
    bar->setWordWrap(true);
    bar->setMargin(12);
    bar->setStyleSheet(QStringLiteral("QLabel#messageBar { background: %1; color: white;"
                                      " border-radius: 10px; font-size: 13px; }")
                           .arg(Brand::scheme().messageBarBackground.name()));
    const int width = qMin(messageBarWidth, root_->width() - 32);
    bar->setFixedWidth(qMax(width, 120));
    bar->adjustSize();
    bar->move((root_->width() - bar->width()) / 2, root_->height() - bar->height() - 16);
    bar->show();
    bar->raise();
    bar_ = bar;
    QTimer::singleShot(messageShownMs, bar, &QObject::deleteLater);
}

QString Navigator::currentMessage() const {
    return bar_ ? bar_->text() : QString();
}

}  // namespace quillmar::ui
