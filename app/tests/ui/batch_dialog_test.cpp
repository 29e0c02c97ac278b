// The batch add dialog against the real engine: links picked out of any text, the count line and
// the buttons following it, and the add of every link with one folder and one start mode.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/batch_dialog.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::screenshotPath;
using testing::StartedController;

using test_support::button;

// Reads the dialog's count label by its object name and uses the result directly, so every dialog
// passed here must hold a QLabel named "countLine".
QString countLine(const QWidget& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("countLine"))->text();
}

// Asks the engine's own list, not the controller's items, so repeated adds of one link show up as
// several entries. When the list call fails it returns nothing, which the waitUntil checks below
// treat as "not added yet".
std::vector<DownloadItem> listedWith(const QString& url) {
    std::vector<DownloadItem> found;
    auto list = api::listDownloads();
    if (list) {
        for (const DownloadItem& item : *list) {
            if (item.url == url.toStdString()) {
                found.push_back(item);
            }
        }
    }
    return found;
}

// Zero links gives a prompt instead of a count, one link is singular, and the already-listed part
// follows a middle dot only when it is nonzero: (3, 1) gives "3 links found · 1 already in your
// list".
TEST(BatchDialogTexts, CountLine) {
    EXPECT_EQ(batchCountText(0, 0), QStringLiteral("Paste links, one per line."));
    EXPECT_EQ(batchCountText(1, 0), QStringLiteral("1 link found"));
    EXPECT_EQ(batchCountText(2, 0), QStringLiteral("2 links found"));
    EXPECT_EQ(batchCountText(3, 1), QStringLiteral("3 links found · 1 already in your list"));
    EXPECT_EQ(batchCountText(2, 2), QStringLiteral("2 links found · 2 already in your list"));
}

// Fixture over the started controller. Each close of the dialog is counted through the callback,
// so tests can check that it closed at once, before the engine has finished adding.
class BatchDialogEngine : public StartedController {
  protected:
    // The dialog is looked up as the first BatchDialog child of the window, and each caller checks
    // it for null.
    BatchDialog* open(const QString& text) {
        showBatchDialog(&window, controller, text, [this] { ++closed; });
        return window.findChild<BatchDialog*>();
    }

    // Only the schedule's on/off flag and start minute change; the rest of the settings is copied.
    // The start minute counts from midnight, so 8 * 60 + 5 = 485 shows as "08:05" on the later
    // button. An error value from updateSettings fails the test.
    void setSchedule(bool enabled, std::uint32_t startMinute) {
        Schedule schedule = controller.settings().schedule;
        schedule.enabled = enabled;
        schedule.start_minute = startMinute;
        ASSERT_FALSE(
            controller.updateSettings(copyWith(controller.settings(), {.schedule = schedule}))
                .has_value());
    }

    int closed = 0;
};

TEST_F(BatchDialogEngine, FindsLinksInAnyTextAndAddsThemPaused) {
    // With the schedule off, the later button reads "Download later" and adds downloads paused.
    setSchedule(false, 120);
    const QString listed = QStringLiteral("https://127.0.0.1:1/batch/listed.zip");
    // This link is added before the dialog opens and awaited in the controller's items, so the
    // dialog can count it as already listed.
    ASSERT_TRUE(api::addDownload(listed, std::nullopt, std::nullopt, StartMode::paused,
                                 DownloadKind::file, {}));
    ASSERT_TRUE(testing::waitUntil([&] {
        for (const DownloadItem& item : controller.items()) {
            if (item.url == listed.toStdString()) {
                return true;
            }
        }
        return false;
    }));

    const QString second = QStringLiteral("https://127.0.0.1:1/batch/second.zip");
    const QString third = QStringLiteral("http://127.0.0.1:1/batch/third.iso");
    // The text wraps links in angle brackets and quotes, separates them with a tab, repeats one,
    // and adds an ftp link and a hostless http link. The dialog keeps only http and https links
    // that have a host, drops the repeat and keeps first-seen order: listed, second, third.
    BatchDialog* dialog = open(QStringLiteral("see <") + listed + QStringLiteral("> and \"") +
                               second + QStringLiteral("\"\t") + listed +
                               QStringLiteral(" words ftp://host/x.zip http:///nohost\n") + third);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add multiple links"));
    EXPECT_EQ(dialog->urls(), (QStringList{listed, second, third}));
    EXPECT_EQ(countLine(*dialog), QStringLiteral("3 links found · 1 already in your list"));
    EXPECT_EQ(button(*dialog, "startButton")->text(), QStringLiteral("Start 3 downloads"));
    EXPECT_EQ(button(*dialog, "laterButton")->text(), QStringLiteral("Download later"));
    EXPECT_TRUE(button(*dialog, "laterButton")->isEnabled());
    dialog->grab().save(screenshotPath(QStringLiteral("batch_dialog")));

    // The text is read again at the add: an edit after the count is honoured.
    dialog->folderField()->setText(QStringLiteral("  ") + engineHome().downloads +
                                   QStringLiteral("/batch  "));
    // The folder text has blanks on both sides. The save_dir check below shows they are trimmed
    // before the add, giving downloads + "/batch".
    QTest::mouseClick(button(*dialog, "laterButton"), Qt::LeftButton);
    EXPECT_EQ(closed, 1);  // at once: the engine adds them off the window's thread
    // Waits on the last link in the text before checking the others.
    ASSERT_TRUE(testing::waitUntil([&] { return listedWith(third).size() == 1; }));
    EXPECT_TRUE(messages.empty());
    // Two entries: the one added beforehand plus the dialog's add.
    EXPECT_EQ(listedWith(listed).size(), 2u);  // listed links are added again
    for (const QString& link : {second, third}) {
        const auto items = listedWith(link);
        ASSERT_EQ(items.size(), 1u) << link.toStdString();
        EXPECT_EQ(items[0].status, DownloadStatus::paused);
        EXPECT_EQ(QString::fromStdString(items[0].save_dir),
                  engineHome().downloads + QStringLiteral("/batch"));
    }
}

TEST_F(BatchDialogEngine, ButtonsFollowTheTextAndTheSchedule) {
    // Schedule on at 08:05, so the later button names the start time and the added downloads come
    // out scheduled.
    setSchedule(true, 8 * 60 + 5);
    // Empty text gives the prompt, a bare "Start", and both buttons disabled.
    BatchDialog* dialog = open(QString());
    ASSERT_NE(dialog, nullptr);
    // Focus is checked only when the dialog is the active window.
    EXPECT_TRUE(dialog->linksField()->hasFocus() || !dialog->isActiveWindow());
    EXPECT_EQ(countLine(*dialog), QStringLiteral("Paste links, one per line."));
    EXPECT_EQ(button(*dialog, "startButton")->text(), QStringLiteral("Start"));
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());
    EXPECT_FALSE(button(*dialog, "laterButton")->isEnabled());
    EXPECT_EQ(button(*dialog, "laterButton")->text(), QStringLiteral("Download at 08:05"));

    const QString one = QStringLiteral("https://127.0.0.1:1/batch/scheduled-one.bin");
    // The count and buttons follow each keystroke. One link keeps the plain "Start"; two or more
    // give "Start N downloads".
    QTest::keyClicks(dialog->linksField(), one);
    EXPECT_EQ(countLine(*dialog), QStringLiteral("1 link found"));
    EXPECT_EQ(button(*dialog, "startButton")->text(), QStringLiteral("Start"));
    EXPECT_TRUE(button(*dialog, "startButton")->isEnabled());
    const QString two = QStringLiteral("https://127.0.0.1:1/batch/scheduled-two.bin");
    QTest::keyClick(dialog->linksField(), Qt::Key_Return);
    QTest::keyClicks(dialog->linksField(), two);
    EXPECT_EQ(countLine(*dialog), QStringLiteral("2 links found"));
    EXPECT_EQ(button(*dialog, "startButton")->text(), QStringLiteral("Start 2 downloads"));

    // A folder of blanks counts as no folder. The downloads then land under the engine's download
    // folder, checked below only by prefix.
    dialog->folderField()->setText(QStringLiteral("   "));  // blanks: no folder
    QTest::mouseClick(button(*dialog, "laterButton"), Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(testing::waitUntil([&] { return listedWith(two).size() == 1; }));
    for (const QString& link : {one, two}) {
        const auto items = listedWith(link);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].status, DownloadStatus::scheduled);
        EXPECT_TRUE(QString::fromStdString(items[0].save_dir).startsWith(engineHome().downloads));
    }
    // Turns the schedule off again for the tests that follow.
    setSchedule(false, 120);
}

TEST_F(BatchDialogEngine, ARefusedLinkIsShownAndTheRestAreAdded) {
    setSchedule(false, 120);
    const QString good = QStringLiteral("https://127.0.0.1:1/batch/good.zip");
    // The link check lets this host through; the engine's parser refuses it.
    BatchDialog* dialog = open(QStringLiteral("http://[v1.x]/bad.zip\n") + good);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(countLine(*dialog), QStringLiteral("2 links found"));
    QTest::mouseClick(button(*dialog, "laterButton"), Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    // The refusal arrives as a controller message after the dialog has already closed.
    ASSERT_TRUE(testing::waitUntil([&] { return !messages.empty(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("not a valid URL")))
        << messages[0].toStdString();
    EXPECT_EQ(listedWith(good).size(), 1u);
}

// Return presses the focused push button, as Space does, and "Start" anywhere else.
TEST_F(BatchDialogEngine, ReturnPressesTheFocusedButtonElseStart) {
    setSchedule(false, 120);
    // focus names a widget by its object name. paused tells whether the added download should be
    // paused.
    struct Case {
        const char* focus;
        std::optional<bool> paused;  // none: nothing added
    };
    // Return on "Download later" adds paused; on the folder field or "Start" it starts the
    // download; on "Cancel" it adds nothing.
    const Case cases[] = {{"laterButton", true},
                          {"folderField", false},
                          {"startButton", false},
                          {"cancelButton", std::nullopt}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        closed = 0;
        // Each case uses its own link (keys-1 to keys-4), so no case sees another case's download.
        const QString link = QStringLiteral("https://127.0.0.1:1/batch/keys-%1.zip").arg(++n);
        BatchDialog* dialog = open(link);
        ASSERT_NE(dialog, nullptr);
        auto* focused = dialog->findChild<QWidget*>(QString::fromLatin1(c.focus));
        ASSERT_NE(focused, nullptr);
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        // Closing is awaited for every case, the cancel case included, before the list is read.
        ASSERT_TRUE(testing::waitUntil([&] { return closed == 1; }));
        if (c.paused) {
            ASSERT_TRUE(testing::waitUntil([&] { return !listedWith(link).empty(); }));
        }
        const auto items = listedWith(link);
        // The cancel case must leave the link out of the list entirely.
        ASSERT_EQ(items.size(), c.paused ? 1u : 0u);
        if (c.paused) {
            EXPECT_EQ(items[0].status == DownloadStatus::paused, *c.paused);
            api::removeDownload(items[0].id, true);
        }
        // Deletes the closed dialog now, so the next open's findChild finds the new dialog and not
        // the old one still waiting for deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // On "Browse" beside "Save to", Return opens the folder picker.
    closed = 0;
    BatchDialog* dialog = open(QStringLiteral("https://127.0.0.1:1/batch/keys-browse.zip"));
    ASSERT_NE(dialog, nullptr);
    auto* browse = dialog->findChild<QPushButton*>(QStringLiteral("browseButton"));
    browse->setFocus();
    QTest::keyClick(browse, Qt::Key_Return);
    // The folder picker is a separate visible window. Rejecting it leaves the dialog open, so
    // Escape then closes it, counted once.
    auto* picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    picker->reject();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
}

// The folder confirmed in the picker is copied into the folder field unchanged, while Escape still
// adds nothing.
TEST_F(BatchDialogEngine, CancelAddsNothingAndBrowsePicksTheFolder) {
    const QString link = QStringLiteral("https://127.0.0.1:1/batch/cancelled.zip");
    BatchDialog* dialog = open(link);
    ASSERT_NE(dialog, nullptr);
    QTemporaryDir folders;
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("browseButton")),
                      Qt::LeftButton);
    auto* picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(
        test_support::confirmFolderPicker(picker, QStringLiteral("Save here"), folders.path()));
    // The path comes back exactly as the picker confirmed it.
    EXPECT_EQ(dialog->folderField()->text(), folders.path());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
    // Cancelling after picking a folder still adds nothing.
    EXPECT_TRUE(listedWith(link).empty());
}

}  // namespace
}  // namespace quillmar::ui
