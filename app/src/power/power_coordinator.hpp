#pragma once
// PowerCoordinator: runs the when-done action that the engine fires once every download has
// finished. It brings the window forward and counts down; "exit" ends the program through the
// shell's quit sequence, sleep and shut down go to the engine. UI thread only.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

#include "app/src/api/api_error.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"

namespace quillmar::ui {

class DesktopShell;
class Navigator;
class PowerCountdownDialog;

class PowerCoordinator : public QObject {
    Q_OBJECT

  public:
    using Perform = std::function<ApiResult<void>(PowerAction action)>;

    PowerCoordinator(Navigator* navigator, DesktopShell* shell, QObject* parent = nullptr);

    // Follows the engine's power actions; never stopped.
    void start();
    // One action: nothing, or a countdown dialog whose acceptance runs it.
    void run(PowerAction action);

    // Carries out sleep and shut down; empty: the engine's `performPowerAction`.
    Perform perform;
    // One second of the countdown; tests shorten it.
    std::chrono::milliseconds tick = std::chrono::seconds(1);

  signals:
    // A countdown dialog was opened (tests and the screens follow it).
    void countdownOpened(PowerCountdownDialog* dialog);

  private:
    void carryOut(PowerAction action);

    QPointer<Navigator> navigator_;
    QPointer<DesktopShell> shell_;
    Subscription subscription_;
};

}  // namespace quillmar::ui
