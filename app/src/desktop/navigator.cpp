#include "app/src/desktop/navigator.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

namespace quillmar::ui {

namespace {

constexpr int messageShownMs = 4000;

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
    bar->setStyleSheet(QStringLiteral(
        "QLabel#messageBar { background: #323232; color: white; border-radius: 6px; }"));
    const int width = qMin(560, root_->width() - 32);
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
