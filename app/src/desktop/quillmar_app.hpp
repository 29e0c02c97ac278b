#pragma once
// QuillmarApp: the root view inside the main window. It carries the controller and the two
// keys (navigator, message bar) and holds the home page (the screens' HomePage, or the start-up
// error when the UI could not start). UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

namespace quillmar::ui {

class DownloadsController;
class Navigator;

class QuillmarApp : public QWidget {
    Q_OBJECT

  public:
    QuillmarApp(DownloadsController* controller, Navigator* navigatorKey, Navigator* messengerKey,
                QWidget* parent = nullptr);

    // Replaces the home page by the text of a start-up failure, shown whole.
    void showStartupError(const QString& text);

    // The home page slot: the screens replace the placeholder here.
    void setHomePage(QWidget* page);
    QWidget* homePage() const { return home_; }

  private:
    QPointer<DownloadsController> controller_;
    QPointer<Navigator> navigatorKey_;
    QPointer<Navigator> messengerKey_;
    QWidget* home_ = nullptr;
};

}  // namespace quillmar::ui
