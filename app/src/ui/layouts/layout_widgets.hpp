#pragma once
// The small pieces that the dashboard and the minimal layout share: the icons of the view
// entries, the product logo, a line of differently styled runs of text, and icons and icon
// buttons that follow the theme in effect.
// UI thread only.

#include <QColor>
#include <QPixmap>
#include <QSizeF>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/appearance/brand_theme.hpp"
#include "app/src/controller/controller_types.hpp"

class QAbstractButton;
class QKeyEvent;
class QPainter;

namespace quillmar::ui {

class DownloadsController;

// The add dialog (its link filled in when given) and the batch dialog over `parent`, as the
// paste bar and the link box open them.
std::function<void(const std::optional<QString>& url)> addDialogOpener(
    QWidget* parent, DownloadsController& controller);
std::function<void(const QString& initialText)> batchDialogOpener(QWidget* parent,
                                                                  DownloadsController& controller);

// Return and Enter press a focused button of the layouts as Space does (Qt's buttons other than
// a dialog's take Space only). True when `event` was such a key and the button was clicked.
bool clickOnReturn(QAbstractButton* button, QKeyEvent* event);

// The Material icon of a view entry as the dashboard's chips and the minimal rail show it
// (all: inbox, active: downloading, unfinished: pending, scheduled: event, completed: task done,
// the categories their file-tile icons).
QString viewEntryIcon(SidebarEntry entry);

// The product logo (productLogo) at `size` logical pixels.
QPixmap logoPixmap(int size);

// A text split at its first space into number and unit ("1.50 MB/s" -> "1.50", "MB/s"); the
// unit is empty when there is no space.
std::pair<QString, QString> splitNumberUnit(const QString& text);

// Colours named by their role in the theme in effect, resolved when painting, so that a theme
// switch needs no refresh.
enum class Ink { onSurface, muted, primary, error, done, sky, outline, white };
QColor inkColor(Ink ink, const ColorScheme& scheme);

// One run of a line of differently styled text.
struct TextRun {
    QString text;
    Ink ink = Ink::muted;
    int weight = 400;  // QFont::Weight
    int pixelSize = 12;
};
// The runs' texts joined.
QString runsText(const std::vector<TextRun>& runs);
// The size of the runs side by side on one line, in `base` with each run's size and weight.
QSizeF runsSize(const std::vector<TextRun>& runs, const QFont& base);
// Paints the runs on one shared baseline, centred vertically in `rect`, from its left edge (or
// ending at its right edge), cut with an ellipsis where they leave it.
void paintRuns(QPainter& painter, const QRectF& rect, const std::vector<TextRun>& runs,
               const QFont& base, bool alignRight = false);

// One Material icon in a colour role.
class Glyph : public QWidget {
    Q_OBJECT

  public:
    Glyph(const QString& name, Ink ink, int size, QWidget* parent = nullptr);
    // A valid `color` is used instead of the role.
    void setGlyph(const QString& name, Ink ink, const QColor& color = {});
    QString name() const { return name_; }
    Ink ink() const { return ink_; }
    QColor color() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    Ink ink_;
    QColor color_;
};

// A flat icon button of the toolbars and rows whose Material icon follows the theme in effect.
class GlyphButton : public QToolButton {
    Q_OBJECT

  public:
    GlyphButton(const QString& icon, const QString& tooltip, int iconSize,
                QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void paintIcon();

    QString icon_;
    int iconSize_;
};

}  // namespace quillmar::ui
