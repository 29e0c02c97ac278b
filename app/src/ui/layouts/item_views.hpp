#pragma once
// What every layout of the home page shares: the short labels of one download (or of the whole
// list), the per-item action, the painting of the round item buttons and of the slim progress
// bar, and the small item views: the coloured file tile and the brand's gradient button. The
// labels are pure functions. UI thread only.

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/src/api/records.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/controller_types.hpp"

class QPainter;

namespace quillmar::ui {

class DownloadsController;

// ---- labels ---------------------------------------------------------------------------------

// "Idle", or "2 downloading · 1.50 MB/s".
QString activitySummary(const DownloadsController& controller);
// "100%" when completed; the downloaded bytes when the fraction is unknown; "4.5%" below a
// tenth, "37%" from a tenth up.
QString percentLabel(const DownloadItem& item);
QColor progressColor(const DownloadItem& item, const ColorScheme& scheme);
// "—" for an unknown total; "~80.0 MB" for the estimate of an unfinished stream or video.
QString sizeLabel(const DownloadItem& item);
// "12.4 MB / ~80.0 MB", or only the bytes.
QString bytesLabel(const DownloadItem& item);
// "Renaming…" or "Moving…" while that work on its files is under way (`work`), else
// "Converting", "Retrying at 14:05:09", the speed, "Queued", "Scheduled", "Paused",
// "Completed", "Failed".
QString stateLabel(const DownloadItem& item, std::optional<FileWork> work = std::nullopt);
// Whether the download goes on where it stopped: always for a stream or a video, which keep
// their own state; for a file what its link answered (a total or bytes written show that it
// did). None for a file whose link has not answered yet.
std::optional<bool> resumableOf(const DownloadItem& item);
// "Yes", "No", or "Unknown" until that is known.
QString resumableLabel(const DownloadItem& item);
// The remaining time of a downloading item with a known total; none otherwise.
std::optional<QString> etaLabel(const DownloadItem& item);
// The remaining time of all downloading items with a known total at the total speed.
std::optional<QString> totalEta(const DownloadsController& controller);
// The host of an address, or the text itself when it is not one.
QString hostOf(const QString& address);

// The per-item action of a card's or row's action button.
enum class ItemActionKind { showInFolder, retry, pause, resume, startNow };
struct ItemAction {
    ItemActionKind kind;
    QString icon;   // Material icon name
    QString label;  // also the tooltip: "Show in folder", "Retry", "Pause", "Resume", "Start now"
};
ItemAction itemAction(const DownloadItem& item);
// Runs the item's action through the controller (or shows the completed file in its folder).
void runItemAction(DownloadsController& controller, const DownloadItem& item);

// ---- views ----------------------------------------------------------------------------------

// Paints what `paint` draws into `rect` through a picture kept in the pixmap cache under `key`
// (which must name everything the drawing depends on besides the rectangle's size): the items
// of a list repeat the same boxes, tiles and buttons, and copying a picture costs far less than
// drawing smooth shapes again. Draws directly where the painter transforms more than a shift.
void paintCached(QPainter& painter, const QRectF& rect, const QString& key,
                 const std::function<void(QPainter& painter, const QRectF& rect)>& paint);

// The side of the small round icon buttons of cards and rows.
inline constexpr int itemButtonSide = 32;
// Paints one of them: an 18 px icon over a tonal fill, or over a faint one while hovered or held.
void paintItemButton(QPainter& painter, const QRectF& rect, bool tonal, bool hovered, bool down,
                     const QString& icon, bool enabled = true);

// A rounded square in the category's colour with the category's icon.
class FileTile : public QWidget {
    Q_OBJECT

  public:
    FileTile(Category category, qreal size, bool solid, QWidget* parent = nullptr);
    void setCategory(Category category);
    QSize sizeHint() const override;
    // For delegates that paint rows themselves.
    static void paint(QPainter& painter, const QRectF& rect, Category category, bool solid);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Category category_;
    qreal size_;
    bool solid_;
};

// The painting of a 6 px bar with round ends: an indeterminate run while downloading with no
// known total, otherwise filled to the item's progress (brand gradient while downloading).
struct SlimProgress {
    // `phase` in 0..1 places the running segment of an indeterminate bar.
    static void paint(QPainter& painter, const QRectF& rect, const DownloadItem& item,
                      const ColorScheme& scheme, qreal phase);
    static bool isIndeterminate(const DownloadItem& item);
};

// The brand's gradient button with a white icon and a semi-bold white label; `clicked` is the
// press callback.
class GradientButton : public QAbstractButton {
    Q_OBJECT

  public:
    GradientButton(const QString& icon, const QString& label, bool large,
                   QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString icon_;
    bool large_;
};

}  // namespace quillmar::ui
