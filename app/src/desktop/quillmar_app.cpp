/*
 * Builds the root widget: a margin-free vertical layout holding one home page at a time. The
 * constructor fills in the navigator's add-dialog hook when it is still empty. It then adds a
 * HomePage when a controller is given, or a placeholder when not. showStartupError later swaps in
 * the error page through setHomePage, which takes the previous page out and schedules its
 * deletion.
 */
#include "app/src/desktop/quillmar_app.hpp"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/home_page.hpp"

namespace quillmar::ui {

namespace {

// A bold heading at 1.6 times the default size sits over selectable text, centred vertically by
// the stretches on both sides.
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

// Why the start failed, whole: the text wraps within the window, a long path anywhere, and
// scrolls when it is longer than the window is high; it can be selected and copied.
QWidget* errorPage(const QString& text, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* heading = new QLabel(QStringLiteral("Quillmar could not start"), page);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    auto* body = new QTextEdit(page);
    body->setObjectName(QStringLiteral("homeText"));
    body->setReadOnly(true);
    body->setFrameShape(QFrame::NoFrame);
    body->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    body->setLineWrapMode(QTextEdit::WidgetWidth);
    QTextOption wrapping(Qt::AlignHCenter);
    // A long path without spaces breaks mid-word, so it never widens the window.
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    body->document()->setDefaultTextOption(wrapping);
    body->setPlainText(text);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(16);
    layout->addStretch(1);
    layout->addWidget(heading);
    // There is no stretch below, so the text fills the rest of the height and scrolls inside it
    // when longer.
    layout->addWidget(body, 2);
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
        // The message-bar key is handed to the home page.
        setHomePage(new HomePage(*controller, messengerKey, this));
    } else {
        setHomePage(placeholder(QStringLiteral("Quillmar"), QStringLiteral("Home page"), this));
    }
}

void QuillmarApp::setHomePage(QWidget* page) {
    if (home_ != nullptr) {
        // The page leaves the layout first, so the layout keeps no item for a widget that is about
        // to go.
        layout()->removeWidget(home_);
        home_->hide();
        home_->setParent(nullptr);  // off the tree at once, deleted once its events are done
        home_->deleteLater();
    }
    // addWidget makes this widget the new page's parent.
    home_ = page;
    layout()->addWidget(home_);
}

void QuillmarApp::showStartupError(const QString& text) {
    setHomePage(errorPage(text, this));
}

}  // namespace quillmar::ui
