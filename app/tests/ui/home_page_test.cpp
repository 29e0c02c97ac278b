// The home page: its keyboard shortcuts (with and without a focused text field), pasting links,
// the one subscription that refreshes the layout, and swapping the layout and theme when the
// appearance changes. Screenshots of the page in both themes go to the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "app/src/appearance/appearance.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/desktop/navigator.hpp"
#include "app/src/desktop/quillmar_app.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/home_page.hpp"
#include "app/src/ui/remove_confirmation.hpp"
#include "app/src/ui/status_bar.hpp"

namespace quillmar::ui {
namespace {

DownloadItem item(std::int64_t id, DownloadStatus status, const char* name) {
    DownloadItem i;
    i.id = id;
    i.status = status;
    i.file_name = name;
    i.url = std::string("https://example.com/") + name;
    i.save_dir = "/tmp";
    i.added_at = id * 1000;
    return i;
}

// Joins the name onto the folder that the QUILLMAR_TEST_WORK_DIR macro names; the screenshots
// below are saved through it.
QString workFile(const QString& name) {
    return QDir(QStringLiteral(QUILLMAR_TEST_WORK_DIR)).filePath(name);
}

// A window holding the page and a text field beside it (the search field of a layout).
class UiHomePage : public ::testing::Test {
  protected:
    // The search field goes into the column before the page, so it sits above it. The page's
    // openers are swapped for recorders, so each test compares what the page asked for and no real
    // dialog opens. The window must be active before any test runs, because focus and key clicks
    // below depend on it; the ASSERT stops the test if it never becomes active.
    void SetUp() override {
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        search = new QLineEdit(window.get());
        column->addWidget(search);
        page = new HomePage(controller, nullptr, window.get());
        column->addWidget(page);
        HomePage::Openers openers;
        openers.add = [this](QWidget*, DownloadsController&, std::optional<QString> url) {
            calls.push_back("add:" + url.value_or(QStringLiteral("<none>")).toStdString());
        };
        // Records the text as it came, so an empty batch from Ctrl+Shift+N is just "batch:".
        openers.batch = [this](QWidget*, DownloadsController&, const QString& text) {
            calls.push_back("batch:" + text.toStdString());
        };
        // Each id is followed by ";", so one item with id 2 gives "remove:2;" and ids 1 and 3
        // would give "remove:1;3;".
        openers.remove = [this](QWidget*, DownloadsController&, std::vector<DownloadItem> items) {
            std::string ids;
            for (const auto& i : items) {
                ids += std::to_string(i.id) + ";";
            }
            calls.push_back("remove:" + ids);
        };
        page->setOpeners(openers);
        // Three items with ids 1 to 3, one each downloading, completed and paused; select all must
        // reach all three.
        controller.onUpdate({item(1, DownloadStatus::downloading, "a.zip"),
                             item(2, DownloadStatus::completed, "b.mp4"),
                             item(3, DownloadStatus::paused, "c.pdf")});
        window->resize(1000, 600);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Texts the controller reports through its callback; a refused removal shows up here.
    std::vector<std::string> messages;
    // Declared after messages, so the vector is built before and destroyed after the controller
    // that pushes into it.
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
    // Owns the search field and the page as Qt children, so both go when the fixture ends.
    std::unique_ptr<QWidget> window;
    QLineEdit* search = nullptr;
    HomePage* page = nullptr;
    std::vector<std::string> calls;
};

TEST_F(UiHomePage, ShortcutTable) {
    struct Case {
        const char* what;
        bool inSearch;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        std::vector<std::string> calls;
        QSet<std::int64_t> selection;  // after the key
        QString searchText;            // after the key
    };
    const auto ctrl = Qt::ControlModifier;
    const auto ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // The same link appears twice among words. Pasted on the page it must give one add with that
    // link; pasted into the search field the whole text lands in the field unchanged.
    const QString clip = QStringLiteral("see https://a.com/1 and https://a.com/1 ok");
    // Ctrl+N and Ctrl+Shift+N reach the page even from the search field. Ctrl+V, Ctrl+A and Delete
    // in the field act on the field only, so the selection stays {2}. An added Shift, Alt or Meta
    // makes a key do nothing. The keypad flag on Delete still removes.
    const std::vector<Case> cases = {
        {"batch", false, Qt::Key_N, ctrlShift, false, {"batch:"}, {2}, {}},
        {"batch from the search field", true, Qt::Key_N, ctrlShift, false, {"batch:"}, {2}, {}},
        {"add", false, Qt::Key_N, ctrl, false, {"add:<none>"}, {2}, {}},
        {"add from the search field", true, Qt::Key_N, ctrl, false, {"add:<none>"}, {2}, {}},
        {"a held Ctrl+N opens nothing more", false, Qt::Key_N, ctrl, true, {}, {2}, {}},
        {"paste one link", false, Qt::Key_V, ctrl, false, {"add:https://a.com/1"}, {2}, {}},
        {"paste into the search field", true, Qt::Key_V, ctrl, false, {}, {2}, clip},
        {"Ctrl+Shift+V", false, Qt::Key_V, ctrlShift, false, {}, {2}, {}},
        {"select all", false, Qt::Key_A, ctrl, false, {}, {1, 2, 3}, {}},
        {"select all in the search field", true, Qt::Key_A, ctrl, false, {}, {2}, {}},
        {"Ctrl+Alt+A", false, Qt::Key_A, ctrl | Qt::AltModifier, false, {}, {2}, {}},
        {"delete", false, Qt::Key_Delete, Qt::NoModifier, false, {"remove:2;"}, {2}, {}},
        {"keypad delete", false, Qt::Key_Delete, Qt::KeypadModifier, false, {"remove:2;"}, {2}, {}},
        {"Shift+Delete", false, Qt::Key_Delete, Qt::ShiftModifier, false, {}, {2}, {}},
        {"Meta+Delete", false, Qt::Key_Delete, Qt::MetaModifier, false, {}, {2}, {}},
        {"delete in the search field", true, Qt::Key_Delete, Qt::NoModifier, false, {}, {2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        // Each case starts with only item 2 selected, since select all in an earlier case widens
        // the selection.
        controller.select(2);
        QGuiApplication::clipboard()->setText(clip);
        // The paste-into-the-field case fills the field, so it is emptied before every case.
        search->clear();
        QWidget* target = c.inSearch ? static_cast<QWidget*>(search) : page;
        target->setFocus();
        // Without this check, a key sent to an unfocused target could still land elsewhere and
        // make the expectations meaningless.
        ASSERT_EQ(QApplication::focusWidget(), target);
        if (c.repeat) {
            // The last argument marks the press as an auto-repeat, as from a held key. Only the
            // press is sent, and the case expects no call.
            QKeyEvent held(QEvent::KeyPress, c.key, c.modifiers, QString(), true);
            QApplication::sendEvent(target, &held);
        } else {
            // A full press and release with the case's modifiers.
            QTest::keyClick(target, static_cast<Qt::Key>(c.key), c.modifiers);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(controller.selection(), c.selection);
        EXPECT_EQ(search->text(), c.searchText);
    }
}

// A test of the page's own remove opener: it calls the real confirmRemove and expects no box for
// an empty list. If the page skips the opener entirely, that inner check never runs, and the two
// checks after the key still cover the outcome.
TEST_F(UiHomePage, DeleteWithNothingSelectedOpensNoDialog) {
    // The page's own remove opener, as the Delete key reaches it.
    page->setOpeners([] {
        HomePage::Openers openers;
        openers.remove = [](QWidget* context, DownloadsController& c,
                            std::vector<DownloadItem> items) {
            EXPECT_EQ(confirmRemove(context, c, std::move(items)), nullptr);
        };
        return openers;
    }());
    // An empty update leaves nothing listed, so Delete has nothing to remove.
    controller.onUpdate({});
    page->setFocus();
    QTest::keyClick(page, Qt::Key_Delete);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window->findChildren<QMessageBox*>().isEmpty());
}

// selectAllVisible takes all three items, so the box asks about 3. The QPointer turns null if the
// box is deleted, so ASSERT_TRUE also catches a box that is already gone.
TEST_F(UiHomePage, RemoveOfManyIsRefusedOnceAndClearsTheSelection) {
    // No engine is loaded here: the one removal of the whole selection is refused and shown once.
    controller.selectAllVisible();
    QPointer<QMessageBox> box = confirmRemove(window.get(), controller, controller.selectedItems());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Remove 3 downloads?"));
    // Switches the global brand to dark and lets events run so the box repaints before the
    // screenshot. Light is applied again right after, so later tests start light.
    Brand::apply(Brightness::dark);
    QCoreApplication::processEvents();
    box->grab().save(workFile(QStringLiteral("remove_confirmation_dark.png")));
    Brand::apply(Brightness::light);
    // A single item is titled by its quoted name; quotes inside the name are kept as they are.
    EXPECT_EQ(removeTitle({item(7, DownloadStatus::paused, "x \"y\".zip")}),
              QStringLiteral("Remove \"x \"y\".zip\"?"));
    // The box's buttons are found by their label; clicking "Remove" starts the removal of the
    // whole selection.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("Remove")) {
            button->click();
        }
    }
    // One message for the whole removal of three items, not one per item.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(controller.selection().isEmpty());
}

// pasteLinks reads the clipboard. No http(s) link means no call. One distinct link opens add with
// it, even when angle brackets or quotes surround it. Several distinct links open batch with them
// joined by newlines in first-seen order, repeats dropped. ftp and file links are ignored.
TEST_F(UiHomePage, PasteLinksTable) {
    struct Case {
        const char* what;
        QString clipboard;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"nothing", QString(), {}},
        {"words only", QStringLiteral("just some words, no link"), {}},
        {"the same link twice among words",
         QStringLiteral("get <https://x.org/f.iso> or \"https://x.org/f.iso\" now"),
         {"add:https://x.org/f.iso"}},
        {"two links",
         QStringLiteral("https://x.org/1.zip\n\thttps://y.org/2.zip https://x.org/1.zip"),
         {"batch:https://x.org/1.zip\nhttps://y.org/2.zip"}},
        {"not web links", QStringLiteral("ftp://x.org/a file:///etc/passwd"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        QGuiApplication::clipboard()->setText(c.clipboard);
        page->pasteLinks();
        EXPECT_EQ(calls, c.calls);
    }
}

// findChild requires the status bar to be a descendant of the page. Its right text follows the
// item count from 3 to 1 at once, with no event processing. The rest of the right text stays the
// same, and the left text counts the one queued item.
TEST_F(UiHomePage, EveryChangeOfTheControllerRefreshesTheLayout) {
    auto* status = page->findChild<StatusBar*>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->rightText(), QStringLiteral("3 items · 8 connections · 3 at a time"));
    controller.onUpdate({item(1, DownloadStatus::queued, "a.zip")});
    EXPECT_EQ(status->rightText(), QStringLiteral("1 items · 8 connections · 3 at a time"));
    EXPECT_EQ(status->leftText(), QStringLiteral("Idle  ·  1 queued"));
}

// With a controller the root builds a HomePage and sets navigator.showAddDialog. With a null
// controller, whatever homePage() returns is not a HomePage.
TEST(UiHomePageRoot, TheRootViewShowsTheHomePageAndOffersTheAddDialog) {
    DownloadsController controller{[](const QString&) {
    }};
    Navigator navigator;
    QuillmarApp root(&controller, &navigator, &navigator);
    EXPECT_NE(qobject_cast<HomePage*>(root.homePage()), nullptr);
    EXPECT_TRUE(static_cast<bool>(navigator.showAddDialog));

    QuillmarApp failed(nullptr, &navigator, &navigator);
    EXPECT_EQ(qobject_cast<HomePage*>(failed.homePage()), nullptr);
}

TEST(UiHomePageAppearance, SwitchesLayoutAndThemeAtOnceAndKeepsTheControllerState) {
    // A temporary folder for the appearance settings, removed when the test ends. Light is set
    // first so the first screenshot is light.
    QTemporaryDir dir;
    auto appearance = Appearance::load(dir.path());
    appearance->setThemeMode(ThemeMode::light);
    DownloadsController controller{[](const QString&) {
    }};
    controller.onUpdate({item(1, DownloadStatus::downloading, "a.zip"),
                         item(2, DownloadStatus::completed, "b.mp4")});
    controller.setView(SidebarEntry::completed);  // a new view clears the selection
    controller.setQuery(QStringLiteral("b"));
    controller.select(2);

    QWidget root;
    // The scope goes on root before the page is built under it.
    AppearanceScope::install(&root, appearance.get());
    auto* column = new QVBoxLayout(&root);
    auto* page = new HomePage(controller, nullptr, &root);
    column->addWidget(page);
    root.resize(1180, 720);
    root.show();
    QCoreApplication::processEvents();

    // classic is the layout the page starts with here.
    EXPECT_EQ(page->currentLayout(), AppLayout::classic);
    EXPECT_FALSE(Brand::isDark());
    page->grab().save(workFile(QStringLiteral("home_page_light.png")));

    // A QPointer to the classic layout widget, so its deletion can be seen below.
    const QPointer<QWidget> classic = page->layoutWidget();
    // The swap is checked right after setLayout with no event processing: the new layout widget is
    // in place and visible at once.
    appearance->setLayout(AppLayout::dashboard);
    EXPECT_EQ(page->currentLayout(), AppLayout::dashboard);
    EXPECT_NE(page->layoutWidget(), classic.data());
    EXPECT_TRUE(page->layoutWidget()->isVisible());
    // Runs pending deleteLater calls, so a deleted old layout is already null at the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(classic.isNull());  // the old layout is gone, not hidden

    appearance->setLayout(AppLayout::minimal);
    EXPECT_EQ(page->currentLayout(), AppLayout::minimal);
    // The layout swaps kept the selection, query and view set on the controller before the page
    // existed.
    EXPECT_EQ(controller.selection(), QSet<std::int64_t>{2});
    EXPECT_EQ(controller.query(), QStringLiteral("b"));
    EXPECT_EQ(controller.view(), SidebarEntry::completed);

    appearance->setLayout(AppLayout::classic);
    // The dark theme shows at once, both in Brand and in the application palette's window color,
    // before any event processing.
    appearance->setThemeMode(ThemeMode::dark);
    EXPECT_TRUE(Brand::isDark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              colorScheme(Brightness::dark).surface);
    QCoreApplication::processEvents();
    page->grab().save(workFile(QStringLiteral("home_page_dark.png")));
    // One dark screenshot per remaining layout; layoutName gives the file name's suffix.
    for (AppLayout layout : {AppLayout::dashboard, AppLayout::minimal}) {
        appearance->setLayout(layout);
        QCoreApplication::processEvents();
        page->grab().save(workFile(QStringLiteral("home_page_dark_") + layoutName(layout) +
                                   QStringLiteral(".png")));
    }
    // Back to light, since Brand is global and would leak into later tests.
    appearance->setThemeMode(ThemeMode::light);
    EXPECT_FALSE(Brand::isDark());
}

}  // namespace
}  // namespace quillmar::ui
