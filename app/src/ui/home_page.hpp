#pragma once
// HomePage: the one screen of the main window. It shows the layout the person chose (classic,
// dashboard or minimal) and swaps it when the appearance changes; it holds the screens' one
// subscription to the controller and refreshes the layout on each change; and it handles the
// main window's keyboard shortcuts (Ctrl+Shift+N, Ctrl+N, Ctrl+V, Ctrl+A, Delete).
// UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/src/api/records.hpp"
#include "app/src/appearance/appearance.hpp"

class QKeyEvent;
class QScrollArea;
class QVBoxLayout;

namespace quillmar::ui {

class DownloadsController;
class Navigator;

class HomePage : public QWidget {
    Q_OBJECT

  public:
    // How the page opens its dialogs; tests put in their own.
    struct Openers {
        std::function<void(QWidget* context, DownloadsController& controller,
                           std::optional<QString> url)>
            add;
        std::function<void(QWidget* context, DownloadsController& controller,
                           const QString& initialText)>
            batch;
        std::function<void(QWidget* context, DownloadsController& controller,
                           std::vector<DownloadItem> items)>
            remove;
    };

    // `messenger` shows the page's own floating messages; none: the page keeps its own.
    explicit HomePage(DownloadsController& controller, Navigator* messenger = nullptr,
                      QWidget* parent = nullptr);
    ~HomePage() override;

    void setOpeners(Openers openers) { openers_ = std::move(openers); }

    // The layout on show and its widget.
    AppLayout currentLayout() const { return layout_; }
    QWidget* layoutWidget() const { return body_; }

    // The shortcut table: true when the key press was taken.
    bool onKey(const QKeyEvent& event);
    // True when the keyboard focus is in a text field (or inside one).
    static bool editingText();
    // Adds what the clipboard holds: one link opens the add dialog, several the batch dialog.
    void pasteLinks();

    // The page's floating message bar.
    void showMessage(const QString& text);
    Navigator* messenger() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void attachAppearance();
    void onAppearanceChanged();
    void showLayout(AppLayout layout);
    void refreshLayout();

    QPointer<DownloadsController> controller_;
    QPointer<Navigator> messenger_;
    Navigator* ownMessenger_ = nullptr;
    QPointer<Appearance> appearance_;
    std::optional<ThemeMode> themeMode_;
    Openers openers_;
    QVBoxLayout* frame_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* body_ = nullptr;
    std::function<void()> refreshBody_;
    AppLayout layout_ = AppLayout::classic;
    bool focused_ = false;
};

// Shows `text` in the floating message bar of the home page that holds `context` (or of any
// home page of its window); dropped when there is none.
void showSnackBar(QWidget* context, const QString& text);

}  // namespace quillmar::ui
