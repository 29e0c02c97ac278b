#pragma once
// The minimal layout's grouping and texts, and its widgets: the rail button, the tabs and the
// link-or-search box. UI thread only.

#include <QAbstractButton>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/controller/controller_types.hpp"
#include "app/src/ui/layouts/layout_widgets.hpp"

class QLineEdit;
class QToolButton;

namespace quillmar::ui {

class DownloadsController;
class GradientButton;

// ---- pure parts -----------------------------------------------------------------------------

// A failed download with no automatic retry pending.
bool needsAttention(const DownloadItem& item);

enum class MinimalGroup { inProgress, needsAttention, done };
MinimalGroup minimalGroup(const DownloadItem& item);
// The heading of a group of `count` rows: "IN PROGRESS  ·  3".
QString groupHeading(MinimalGroup group, int count);

struct ItemGroup {
    MinimalGroup group;
    QString heading;  // "IN PROGRESS  ·  3"
    std::vector<DownloadItem> items;
};
// The non-empty groups of `visible`, in group order, each keeping the list's order.
std::vector<ItemGroup> groupItems(std::vector<DownloadItem> visible);

// The rail's view buttons, in rail order (completed before scheduled).
std::vector<SidebarEntry> railEntries();
// One entry of the categories menu: "Video  (2)", checked when it is the view.
struct CategoryMenuEntry {
    SidebarEntry entry;
    QString text;
    bool checked = false;
};
std::vector<CategoryMenuEntry> categoryMenuEntries(const DownloadsController& controller);

// The top bar's tab entries: all, then each category with items or equal to the view.
std::vector<SidebarEntry> tabEntries(const DownloadsController& controller);
// "Downloads" for the view all, or when wide and the view is a tab; else the view's label.
QString topBarTitle(const DownloadsController& controller, bool wide);
// Whether the tab strip shows: wide and at least two tab entries.
bool showsTabs(const DownloadsController& controller, bool wide);

// The pills beside the total speed: "2 active", "1 queued", "~3m 05s for all",
// "max 1.00 MB/s", "schedule Today 22:00".
QStringList speedPills(const DownloadsController& controller,
                       const QDateTime& now = QDateTime::currentDateTime());

// The muted source after a row's file name: the error of a failed item, "HLS stream", the video
// site, or the host of a plain file's address.
QString rowSource(const DownloadItem& item);
// The text at the end of a row that is neither hovered nor selected.
QString rowTrailingText(const DownloadItem& item,
                        const QDateTime& now = QDateTime::currentDateTime(),
                        std::optional<FileWork> work = std::nullopt);

namespace minimal {

// A square icon button of the rail: highlighted when selected, muted otherwise, with an optional
// activity dot in the brand sky blue.
class RailButton : public QAbstractButton {
    Q_OBJECT

  public:
    RailButton(const QString& icon, const QString& tooltip, QWidget* parent = nullptr);
    void setState(const QString& icon, bool selected, bool dot);
    QString icon() const { return icon_; }
    bool selected() const { return selected_; }
    bool dot() const { return dot_; }
    QSize sizeHint() const override;
    // The side of the square: full, or the small one of a short window's rail.
    static constexpr int fullSide = 44;
    static constexpr int smallSide = 30;
    void setSide(int side);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString icon_;
    int side_ = fullSide;
    bool selected_ = false;
    bool dot_ = false;
};

// One tab of the segmented strip.
class Tab : public QAbstractButton {
    Q_OBJECT

  public:
    Tab(SidebarEntry entry, QWidget* parent = nullptr);
    SidebarEntry entry() const { return entry_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    SidebarEntry entry_;
    bool selected_ = false;
};

// The one field for a link or a search text. A text with a link never filters the list: the
// query is emptied and "Add" offered instead; Enter adds the links.
class LinkOrSearch : public QWidget {
    Q_OBJECT

  public:
    LinkOrSearch(DownloadsController& controller, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    bool hasLink() const { return link_; }
    QToolButton* plusButton() const { return plus_; }
    GradientButton* addButton() const { return add_; }
    const Glyph* leadingIcon() const { return icon_; }

    // Called with a link (or none) for the add dialog, or with the links for the batch dialog.
    std::function<void(const std::optional<QString>& url)> openAdd;
    std::function<void(const QString& initialText)> openBatch;

    void submit();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void changed(const QString& text);

    DownloadsController& controller_;
    bool link_ = false;
    Glyph* icon_ = nullptr;
    QLineEdit* field_ = nullptr;
    QToolButton* plus_ = nullptr;
    GradientButton* add_ = nullptr;
};

}  // namespace minimal

}  // namespace quillmar::ui
