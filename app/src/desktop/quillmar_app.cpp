#include "app/src/desktop/quillmar_app.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/home_page.hpp"

namespace quillmar::ui {

namespace {

QWidget* placeholder(const QString& title, const QString& body, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* heading = new QLabel(title, page);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(body, page);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setObjectName(QStringLiteral("homeText"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addStretch(1);
    return page;
}

}  // namespace

QuillmarApp::QuillmarApp(DownloadsController* controller, Navigator* navigatorKey,
                         Navigator* messengerKey, QWidget* parent)
    : QWidget(parent)
    , controller_(controller)
    , navigatorKey_(navigatorKey)
    , messengerKey_(messengerKey) {
    setObjectName(QStringLiteral("quillmarApp"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Requests from the browser and the clipboard open the screens' add dialog.
    if (navigatorKey_ && !navigatorKey_->showAddDialog) {
        navigatorKey_->showAddDialog = &showAddDialogFor;
    }
    if (controller != nullptr) {
        setHomePage(new HomePage(*controller, messengerKey, this));
    } else {
        setHomePage(placeholder(QStringLiteral("Quillmar"), QStringLiteral("Home page"), this));
    }
}

void QuillmarApp::setHomePage(QWidget* page) {
    if (home_ != nullptr) {
        layout()->removeWidget(home_);
        home_->hide();
        home_->setParent(nullptr);  // off the tree at once, deleted once its events are done
        home_->deleteLater();
    }
    home_ = page;
    layout()->addWidget(home_);
}

void QuillmarApp::showStartupError(const QString& text) {
    setHomePage(placeholder(QStringLiteral("Quillmar could not start"), text, this));
}

}  // namespace quillmar::ui
