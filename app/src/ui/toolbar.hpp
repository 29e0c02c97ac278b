#pragma once
// The four toolbar controls every layout shows: the scheduler button, the "More" menu, the
// global speed-limit menu and the when-done menu. Each reads the controller in `refresh()`
// (the layout calls it from its own refresh) and acts only through the controller. The menus'
// entries are computed by plain functions so that they can be checked without opening a menu.
// UI thread only.

#include <QPointer>
#include <QString>
#include <QToolButton>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/power/power_countdown_dialog.hpp"  // powerActionLabel

class QMenu;

namespace quillmar::ui {

class DownloadsController;
struct UpdateCheckOutcome;

// The global limit's presets in bytes per second, in menu order.
inline constexpr std::array<std::int64_t, 6> globalLimitPresets{131072,  524288,  1048576,
                                                                2097152, 5242880, 10485760};

// One entry of a toolbar menu; a divider has no text.
struct MenuEntry {
    std::int64_t value = 0;
    QString text;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool divider = false;
};

// "More": `clear` (value 0) and `update` (value 1).
inline constexpr std::int64_t moreClear = 0;
inline constexpr std::int64_t moreUpdate = 1;
std::vector<MenuEntry> moreMenuEntries(const std::vector<DownloadItem>& items);

// Speed limit: -1 "No limit", the presets by their value, -2 "Custom…".
inline constexpr std::int64_t speedNoLimit = -1;
inline constexpr std::int64_t speedCustom = -2;
std::vector<MenuEntry> speedLimitEntries(const Settings& settings);

// When done: a disabled title row (value -1), then one entry per action by its index.
std::vector<MenuEntry> whenDoneEntries(PowerAction armed);
// "When downloads finish: Sleep", or "When downloads finish…" when nothing is armed.
QString whenDoneTooltip(PowerAction armed);

// After a loud update check from the "More" menu: "Quillmar is up to date." when the check
// found nothing; a found update shows in the status bar, a failure has shown its own message.
void reportUpdateCheck(QWidget* context, const UpdateCheckOutcome& outcome);

// Base of the four controls: a flat tool button over the controller.
class ToolbarButton : public QToolButton {
    Q_OBJECT

  public:
    explicit ToolbarButton(DownloadsController& controller, QWidget* parent = nullptr);
    virtual void refresh() = 0;

  protected:
    // The style's button without its menu arrow: the face alone says what the button is.
    void paintEvent(QPaintEvent* event) override;
    // True when `look` (what the face shows, the theme's brightness included) differs from the
    // one last drawn: faces are drawn anew only then, not with every list.
    bool newLook(int look);
    // Makes `menu` drop down at a press.
    void setPopup(QMenu* menu);

    QPointer<DownloadsController> controller_;

  private:
    int look_ = -1;
};

// Calendar icon (with a check while the schedule is on); opens the schedule dialog.
class SchedulerButton : public ToolbarButton {
    Q_OBJECT

  public:
    explicit SchedulerButton(DownloadsController& controller, QWidget* parent = nullptr);
    void refresh() override;
    bool scheduleOn() const { return on_; }

  private:
    void openSchedule();
    bool on_ = false;
};

class MoreMenu : public ToolbarButton {
    Q_OBJECT

  public:
    explicit MoreMenu(DownloadsController& controller, QWidget* parent = nullptr);
    void refresh() override;
    QMenu* popup() const { return menu_; }
    // Runs an entry as if chosen.
    void choose(std::int64_t value);

  private:
    QMenu* menu_;
};

class SpeedLimitMenu : public ToolbarButton {
    Q_OBJECT

  public:
    explicit SpeedLimitMenu(DownloadsController& controller, QWidget* parent = nullptr);
    void refresh() override;
    QMenu* popup() const { return menu_; }
    void choose(std::int64_t value);
    QSize sizeHint() const override;
    // In a narrow column (the minimal layout's rail): the limit in small type under the gauge,
    // no wider than `width`, instead of beside it.
    void setStacked(int width);
    // The limit's text as the face shows it, and whether it fits whole.
    QString faceText() const;
    bool faceTextFits() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QFont faceFont() const;
    QRectF faceTextRect() const;

    QMenu* menu_;
    int stackedWidth_ = 0;  // 0: the limit beside the gauge
    bool limited_ = false;
    std::int64_t limit_ = 0;
};

class WhenDoneMenu : public ToolbarButton {
    Q_OBJECT

  public:
    explicit WhenDoneMenu(DownloadsController& controller, QWidget* parent = nullptr);
    void refresh() override;
    QMenu* popup() const { return menu_; }
    void choose(PowerAction action);

  private:
    QMenu* menu_;
};

}  // namespace quillmar::ui
