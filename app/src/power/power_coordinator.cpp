/*
 * Turns the engine's when-done actions into a countdown dialog and, once that dialog is accepted,
 * into the action itself. run brings the window forward and opens the dialog. The dialog's
 * finished signal calls carryOut only for an accepted result. carryOut sends exit to the shell's
 * quit and every other action to `perform` or the engine.
 */
#include "app/src/power/power_coordinator.hpp"

#include "app/src/api/engine_calls.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/power/power_countdown_dialog.hpp"

namespace quillmar::ui {

PowerCoordinator::PowerCoordinator(Navigator* navigator, DesktopShell* shell, QObject* parent)
    : QObject(parent), navigator_(navigator), shell_(shell) {}

void PowerCoordinator::start() {
    subscription_ =
        api::watchPowerActions().listen(this, [this](const PowerAction& action) { run(action); });
}

void PowerCoordinator::run(PowerAction action) {
    if (action == PowerAction::nothing || !navigator_) {
        return;
    }
    QPointer<QWidget> context = navigator_->context();
    if (!context) {
        return;  // nothing to show the countdown in: the action is dropped
    }
    if (shell_) {
        shell_->showWindow();
    }
    // Checked again after showWindow, because the QPointer becomes empty if the context widget was
    // deleted in the meantime.
    if (!context) {
        return;
    }
    auto* dialog = new PowerCountdownDialog(action, context, tick);
    // The dialog deletes itself when it closes; the coordinator keeps no pointer to it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<PowerCoordinator> self(this);
    connect(dialog, &QDialog::finished, this, [self, action](int result) {
        if (self && result == QDialog::Accepted) {
            self->carryOut(action);
        }
    });
    dialog->open();
    emit countdownOpened(dialog);
}

void PowerCoordinator::carryOut(PowerAction action) {
    if (action == PowerAction::exit_app) {
        if (shell_) {
            shell_->quit();
        }
        return;
    }
    // Errors are reported and shown only while the navigator still exists.
    const ApiResult<void> result = perform ? perform(action) : api::performPowerAction(action);
    if (!result && navigator_) {
        // The first line, as everywhere the UI shows an engine error: the rest is its causes
        // and call stack, which the log keeps.
        reportUncaught(result.error());
        navigator_->showMessage(
            powerActionLabel(action) + QStringLiteral(" failed: ") + errorText(result.error()),
            false);
    }
}

}  // namespace quillmar::ui
