/*
 * Hosts one of three download layouts inside a scroll area, swaps it whenever the appearance
 * scope's layout changes, and reapplies the theme mode when that changes. Each controller change
 * refreshes the shown layout through a guarded callback. An application-wide event filter passes
 * key presses in this page's window to a shortcut table: Ctrl+N and Ctrl+Shift+N work even inside
 * text fields, while paste, select-all and Delete work only when no text editor has focus.
 * showSnackBar finds the nearest home page and shows a message through its navigator, either the
 * one given or one the page makes itself.
 */
#include "app/src/ui/home_page.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/layouts/classic.hpp"
#include "app/src/ui/layouts/dashboard.hpp"
#include "app/src/ui/layouts/minimal.hpp"
#include "app/src/ui/remove_confirmation.hpp"

namespace quillmar::ui {
namespace {

// The refresh callback holds a QPointer. Once showLayout has scheduled the old body for deletion,
// any leftover copy of the callback does nothing instead of calling into a destroyed layout.
template <class Layout>
std::pair<QWidget*, std::function<void()>> makeLayout(DownloadsController& controller,
                                                      QWidget* parent) {
    auto* layout = new Layout(controller, parent);
    QPointer<Layout> guarded = layout;
    return {layout, [guarded] {
                if (guarded) {
                    guarded->refresh();
                }
            }};
}

// Any value not handled in the switch falls through to the classic layout, the same as classic
// itself.
std::pair<QWidget*, std::function<void()>> createLayout(AppLayout which,
                                                        DownloadsController& controller,
                                                        QWidget* parent) {
    switch (which) {
        case AppLayout::dashboard:
            return makeLayout<DashboardLayout>(controller, parent);
        case AppLayout::minimal:
            return makeLayout<MinimalLayout>(controller, parent);
        case AppLayout::classic:
            break;
    }
    return makeLayout<ClassicLayout>(controller, parent);
}

// onKey and pasteLinks check each opener before calling it. An empty opener turns its shortcut
// into a no-op, but the key is still consumed.
HomePage::Openers defaultOpeners() {
    HomePage::Openers openers;
    openers.add = [](QWidget* context, DownloadsController& controller,
                     std::optional<QString> url) {
        AddDialogOptions options;
        options.url = std::move(url);
        showAddDialog(context, controller, std::move(options));
    };
    openers.batch = [](QWidget* context, DownloadsController& controller,
                       const QString& initialText) {
        showBatchDialog(context, controller, initialText);
    };
    openers.remove = [](QWidget* context, DownloadsController& controller,
                        std::vector<DownloadItem> items) {
        confirmRemove(context, controller, std::move(items));
    };
    return openers;
}

// Exactly these modifiers among Ctrl, Shift, Alt and Meta; the keypad flag and Num Lock do not
// matter.
bool modifiersAre(const QKeyEvent& event, Qt::KeyboardModifiers wanted) {
    // Example: Ctrl+Shift+N with the keypad flag set masks to Ctrl|Shift and matches ctrlShift.
    // Ctrl+Alt+N masks to Ctrl|Alt and does not match Ctrl alone.
    const Qt::KeyboardModifiers relevant =
        Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;
    return (event.modifiers() & relevant) == wanted;
}

}  // namespace

HomePage::HomePage(DownloadsController& controller, Navigator* messenger, QWidget* parent)
    : QWidget(parent), controller_(&controller), messenger_(messenger), openers_(defaultOpeners()) {
    setObjectName(QStringLiteral("homePage"));
    // It holds the focus when nothing else does (the window's keys pass its filter anyway), but
    // is no Tab stop: it has nothing to show as focused.
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    frame_ = new QVBoxLayout(this);
    frame_->setContentsMargins(0, 0, 0, 0);
    frame_->setSpacing(0);
    // A window shorter or narrower than the layout needs (a small or scaled screen) scrolls the
    // layout instead of squashing it below the least its parts need.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("homeScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea#homeScroll { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    frame_->addWidget(scroll_);

    // The one subscription of the screens: every change of the controller refreshes the layout.
    connect(&controller, &DownloadsController::changed, this, &HomePage::refreshLayout);
    // Key presses for any widget of this window pass the shortcut table first, so that a focused
    // list or button does not swallow them; text fields keep theirs (see onKey).
    qApp->installEventFilter(this);

    // When the scope is already reachable, attachAppearance has shown its layout. Otherwise the
    // classic layout fills the page now, and the attach is retried once the event loop turns.
    attachAppearance();
    if (body_ == nullptr) {
        showLayout(AppLayout::classic);
        // The root view gets its appearance scope right after it has made this page.
        QTimer::singleShot(0, this, &HomePage::attachAppearance);
    }
}

// Removes the application-wide filter that the constructor installed.
HomePage::~HomePage() {
    qApp->removeEventFilter(this);
}

// Only the first call that finds a scope does anything. Later calls from the constructor, the
// timer or each showEvent return at once, and calls made before a scope exists do nothing.
void HomePage::attachAppearance() {
    if (appearance_) {
        return;
    }
    Appearance* appearance = AppearanceScope::of(this);
    if (appearance == nullptr) {
        return;
    }
    appearance_ = appearance;
    connect(appearance, &Appearance::changed, this, &HomePage::onAppearanceChanged);
    onAppearanceChanged();
}

void HomePage::onAppearanceChanged() {
    if (!appearance_) {
        return;
    }
    // Brand::applyMode and the repaint run only when the mode differs from the one last applied.
    if (themeMode_ != appearance_->themeMode()) {
        themeMode_ = appearance_->themeMode();
        Brand::applyMode(*themeMode_);
        if (body_ != nullptr) {
            // Painted colours (icons, tiles) are read when refreshed.
            refreshLayout();
        }
    }
    // With no body yet, the layout is shown even if layout_ already equals it.
    if (body_ == nullptr || layout_ != appearance_->layout()) {
        showLayout(appearance_->layout());
    }
}

// takeWidget returns ownership of the old body to the caller, so the scroll area does not delete
// it. setWidget then takes ownership of the new body.
void HomePage::showLayout(AppLayout layout) {
    if (body_ != nullptr) {
        scroll_->takeWidget();
        body_->hide();
        body_->setParent(nullptr);  // off the tree now, deleted once its pending events are done
        body_->deleteLater();
        body_ = nullptr;
    }
    layout_ = layout;
    // Without a controller, only the choice is recorded. body_ stays null, so the next appearance
    // change calls showLayout again.
    if (!controller_) {
        return;
    }
    auto [widget, refresh] = createLayout(layout, *controller_, this);
    body_ = widget;
    refreshBody_ = std::move(refresh);
    scroll_->setWidget(body_);
    body_->setAutoFillBackground(false);
    body_->show();
    // The new layout is filled at once instead of staying empty until the next controller change.
    refreshBody_();
    // The page takes focus back only if it held focus itself or no child of it is recorded as
    // focused.
    if (hasFocus() || focusWidget() == nullptr) {
        setFocus(Qt::OtherFocusReason);
    }
}

void HomePage::refreshLayout() {
    if (refreshBody_) {
        refreshBody_();
    }
}

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The appearance scope is set on the root after the page is made; it is found here at the
    // latest.
    attachAppearance();
    // focused_ makes the page take focus only on its first show. Later shows leave focus where the
    // person put it.
    if (!focused_) {
        focused_ = true;
        setFocus(Qt::OtherFocusReason);
    }
}

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses aimed at widgets in this page's window count, and only while the page is
    // visible. Other windows, such as the dialogs the openers show, keep their keys.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && isVisible()) {
        auto* target = static_cast<QWidget*>(watched);
        // Returning true consumes the press before the target widget sees it.
        if (target->window() == window() && onKey(*static_cast<QKeyEvent*>(event))) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Walks from the focused widget up to its window. A child inside a spin box or an editable combo
// box therefore counts as editing text too.
bool HomePage::editingText() {
    for (const QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<const QLineEdit*>(w) != nullptr ||
            qobject_cast<const QTextEdit*>(w) != nullptr ||
            qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
            qobject_cast<const QAbstractSpinBox*>(w) != nullptr) {
            return true;
        }
        if (const auto* combo = qobject_cast<const QComboBox*>(w); combo && combo->isEditable()) {
            return true;
        }
        if (w->isWindow()) {
            break;
        }
    }
    return false;
}

bool HomePage::onKey(const QKeyEvent& event) {
    // Auto-repeat is ignored, so holding Ctrl+N opens one dialog rather than one per repeat.
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || !controller_) {
        return false;
    }
    DownloadsController& controller = *controller_;
    const int key = event.key();
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;

    // Both N shortcuts are checked before the text-field test, so they work while typing in a
    // field.
    if (key == Qt::Key_N && modifiersAre(event, ctrlShift)) {
        if (openers_.batch) {
            openers_.batch(window(), controller, QString());
        }
        return true;
    }
    if (key == Qt::Key_N && modifiersAre(event, ctrl)) {
        if (openers_.add) {
            openers_.add(window(), controller, std::nullopt);
        }
        return true;
    }
    // A text field keeps paste, select-all and delete for itself.
    if (editingText()) {
        return false;
    }
    if (key == Qt::Key_V && modifiersAre(event, ctrl)) {
        pasteLinks();
        return true;
    }
    if (key == Qt::Key_A && modifiersAre(event, ctrl)) {
        controller.selectAllVisible();
        return true;
    }
    // Delete with any modifier, such as Shift+Delete, is not taken and reaches the focused widget.
    if (key == Qt::Key_Delete && modifiersAre(event, Qt::NoModifier)) {
        if (openers_.remove) {
            openers_.remove(window(), controller, controller.selectedItems());
        }
        return true;
    }
    return false;
}

// Example: clipboard text with one link opens the add dialog filled with that link. Two links open
// the batch dialog with both, one per line. Text with no links does nothing.
void HomePage::pasteLinks() {
    if (!controller_) {
        return;
    }
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QStringList links = extractUrls(clipboard != nullptr ? clipboard->text() : QString());
    if (links.isEmpty()) {
        return;
    }
    if (links.size() == 1) {
        if (openers_.add) {
            openers_.add(window(), *controller_, links.front());
        }
        return;
    }
    if (openers_.batch) {
        openers_.batch(window(), *controller_, links.join(QLatin1Char('\n')));
    }
}

// Prefers the navigator passed to the constructor. Otherwise one is made on first use, owned by
// the page, and re-rooted at the page's current window on every call.
Navigator* HomePage::messenger() const {
    if (messenger_) {
        return messenger_;
    }
    if (ownMessenger_ == nullptr) {
        auto* self = const_cast<HomePage*>(this);
        self->ownMessenger_ = new Navigator(self);
    }
    ownMessenger_->setRoot(window());
    return ownMessenger_;
}

void HomePage::showMessage(const QString& text) {
    messenger()->showMessage(text);
}

// Looks first for the nearest HomePage among context's ancestors, then for any HomePage inside
// context's window. If there is neither, or context is null, the text is dropped.
void showSnackBar(QWidget* context, const QString& text) {
    if (context == nullptr) {
        return;
    }
    for (QWidget* w = context; w != nullptr; w = w->parentWidget()) {
        if (auto* page = qobject_cast<HomePage*>(w)) {
            page->showMessage(text);
            return;
        }
    }
    if (auto* page = context->window()->findChild<HomePage*>()) {
        page->showMessage(text);
    }
}

}  // namespace quillmar::ui
