#pragma once
// The main window as the start-up builds it, for the tests that act as a person does: a
// QMainWindow whose root view holds the home page with the chosen layout (its appearance read
// from a temporary data folder), placed and shown by the desktop shell, active. The controller
// is the test's; no engine is needed unless the test starts the controller on one.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/src/appearance/appearance.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/desktop_shell.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/ui/home_page.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui::test_support {

class MainWindow {
  public:
    MainWindow(DownloadsController& controller, AppLayout layout) {
        appearance_ = Appearance::load(data_.path());
        appearance_->setLayout(layout);
        appearance_->setThemeMode(ThemeMode::light);
        root_ = new QuillmarApp(&controller, &navigator_, &navigator_);
        AppearanceScope::install(root_, appearance_.get());
        window_.setCentralWidget(root_);
        navigator_.setRoot(&window_);
        shell_ = std::make_unique<DesktopShell>(
            &window_, [] { return true; }, [] { return stopped(); });
        shell_->trayAvailable = [] {
            return true;
        };
    }
    ~MainWindow() {
        shell_.reset();
        window_.hide();
    }

    // Places and shows the window as the start-up does, then waits until it is active; at
    // `size` when one is given (a person's resizing, beyond what the screen offers).
    void show(QSize size = {}) {
        // Nothing an earlier test left open may take the pointer's events.
        closeLeftovers();
        shell_->init(false);
        if (size.isValid()) {
            window_.resize(size);
        }
        window_.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window_));
        settleLayout();
    }

    QMainWindow& window() { return window_; }
    Appearance& appearance() { return *appearance_; }
    HomePage* page() const { return qobject_cast<HomePage*>(root_->homePage()); }
    QWidget* layout() const { return page()->layoutWidget(); }
    template <class Layout>
    Layout* layoutAs() const {
        return qobject_cast<Layout*>(layout());
    }

  private:
    static QFuture<ApiResult<void>> stopped() {
        QPromise<ApiResult<void>> promise;
        promise.start();
        promise.addResult(ApiResult<void>{});
        promise.finish();
        return promise.future();
    }

    QTemporaryDir data_;
    std::unique_ptr<Appearance> appearance_;
    Navigator navigator_;
    QMainWindow window_;
    QuillmarApp* root_ = nullptr;
    std::unique_ptr<DesktopShell> shell_;
};

}  // namespace quillmar::ui::test_support
