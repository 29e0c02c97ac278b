#pragma once
// The small pieces that the dashboard and the minimal layout share: the icons of the view
// entries, the product logo, the gestures of a card or row over one download, a line of
// differently styled runs of text, a scrolling column, and icons and icon buttons that follow the
// theme in effect.
// UI thread only.

#include <QColor>
#include <QPixmap>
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

class QLayout;
class QScrollArea;

namespace quillmar::ui {

class DownloadsController;

// The add dialog (its link filled in when given) and the batch dialog over `parent`, as the
// paste bar and the link box open them.
std::function<void(const std::optional<QString>& url)> addDialogOpener(
    QWidget* parent, DownloadsController& controller);
std::function<void(const QString& initialText)> batchDialogOpener(QWidget* parent,
                                                                  DownloadsController& controller);

// A frameless area that scrolls only vertically over a transparent canvas (its widget()); the
// canvas holds `content` above a stretch, with a small gap below.
QScrollArea* scrollingColumn(QLayout* content, QWidget* parent);

// The Material icon of a view entry as the dashboard's chips and the minimal rail show it
// (all: inbox, active: downloading, unfinished: pending, scheduled: event, completed: task done,
// the categories their file-tile icons).
QString viewEntryIcon(SidebarEntry entry);

// The product logo at `size` logical pixels: data/assets/icon.png beside the program, else a
// drawn mark in the brand gradient.
QPixmap logoPixmap(int size);

// A text split at its first space into number and unit ("1.50 MB/s" -> "1.50", "MB/s"); the
// unit is empty when there is no space.
std::pair<QString, QString> splitNumberUnit(const QString& text);

// The gestures of a card or row over one download: a press of exactly the left button selects
// (additive with Ctrl), a double click runs the primary action, a right press selects the item
// unless it is already selected and opens the item menu at the pointer.
class ItemSurface : public QWidget {
    Q_OBJECT

  public:
    ItemSurface(DownloadsController& controller, QWidget* parent = nullptr);
    virtual void setItem(const DownloadItem& item);
    const DownloadItem& item() const { return item_; }
    bool selected() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    DownloadsController& controller_;
    DownloadItem item_;
};

// Colours named by their role in the theme in effect, resolved when painting, so that a theme
// switch needs no refresh.
enum class Ink { onSurface, muted, primary, error, done, sky, outline, white };
QColor inkColor(Ink ink, const ColorScheme& scheme);

// One line made of runs of differently styled text, cut with an ellipsis at the right end.
class RunLine : public QWidget {
    Q_OBJECT

  public:
    struct Run {
        QString text;
        Ink ink = Ink::muted;
        int weight = 400;  // QFont::Weight
        int pixelSize = 12;
    };

    explicit RunLine(QWidget* parent = nullptr);
    void setRuns(std::vector<Run> runs);
    const std::vector<Run>& runs() const { return runs_; }
    // All runs' texts joined.
    QString text() const;
    void setAlignRight(bool right);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<Run> runs_;
    bool alignRight_ = false;
};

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
