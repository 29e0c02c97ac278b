// The item menu: the entries each kind of download offers, and which downloads each action
// reaches. The engine library is loaded but no manager is opened, so every engine call fails
// with the engine's own "download manager is not initialized": each message is one call that
// reached the engine.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "app/src/api/engine_lib.hpp"
#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/src/ui/item_menu.hpp"
#include "app/src/ui/speed_limit_dialog.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

// Every engine call in these tests fails with this text, because the library is loaded but no
// manager is opened, so the number of copies of it in `messages` is the number of calls that
// reached the engine.
constexpr const char* managerMissing = "download manager is not initialized";

// Builds a bare record whose file name and address come from the id, so id 2 gives "file2.zip";
// every record is saved in "/data".
DownloadItem make(std::int64_t id, DownloadStatus status) {
    DownloadItem i;
    i.id = id;
    i.file_name = "file" + std::to_string(id) + ".zip";
    i.url = "https://example.com/file" + std::to_string(id) + ".zip";
    i.save_dir = "/data";
    i.status = status;
    return i;
}

// The menu as texts, "—" standing for a divider.
std::vector<QString> texts(const DownloadItem& item, bool filesBusy = false) {
    // Turns the menu's entries into plain strings so that a whole menu can be compared as one
    // vector; `filesBusy` goes straight to `itemMenuEntries`.
    std::vector<QString> out;
    for (const auto& entry : itemMenuEntries(item, filesBusy)) {
        out.push_back(entry.divider ? QStringLiteral("—") : entry.text);
    }
    return out;
}

// Installed for the fixture's lifetime so that the failing engine calls raise nothing further; the
// tests count the calls through the controller's messages instead.
void ignoreUncaught(const ApiError&) {}

using test_support::buttonWithText;
using test_support::waitFor;

TEST(ItemMenuEntries, FollowTheDownloadsState) {
    using V = std::vector<QString>;
    auto failedRetrying = make(1, DownloadStatus::failed);
    // A nonzero `retry_at` marks a pending retry. Compared with a plain failed download, Pause
    // appears and "Download again" is dropped.
    failedRetrying.retry_at = 1'700'000'000'000;
    auto converting = make(1, DownloadStatus::completed);
    // A completed download that is still converting loses "Download again", Rename and Move, since
    // those change its files.
    converting.converting = true;
    auto limited = make(1, DownloadStatus::downloading);
    // 524288 bytes per second is 512 × 1024, which the entry shows as "512 KB/s".
    limited.speed_limit = 524288;

    struct Case {
        const char* what;
        DownloadItem item;
        V expected;
    };
    const std::vector<Case> cases = {
        {"completed",
         make(1, DownloadStatus::completed),
         {"Open", "Show in folder", "Download again", "—", "Rename…", "Move to folder…",
          "Checksum…", "Copy URL", "—", "Remove…"}},
        {"downloading",
         make(1, DownloadStatus::downloading),
         {"Show in folder", "Pause", "Speed limit…", "—", "Copy URL", "—", "Remove…"}},
        {"queued",
         make(1, DownloadStatus::queued),
         {"Show in folder", "Pause", "Add to schedule", "Speed limit…", "—", "Copy URL", "—",
          "Remove…"}},
        {"paused",
         make(1, DownloadStatus::paused),
         {"Show in folder", "Resume", "Add to schedule", "Speed limit…", "Download again", "—",
          "Rename…", "Move to folder…", "Change address…", "Copy URL", "—", "Remove…"}},
        {"scheduled",
         make(1, DownloadStatus::scheduled),
         {"Show in folder", "Start now", "Remove from schedule", "Speed limit…", "Download again",
          "—", "Rename…", "Move to folder…", "Change address…", "Copy URL", "—", "Remove…"}},
        {"failed",
         make(1, DownloadStatus::failed),
         {"Show in folder", "Resume", "Add to schedule", "Speed limit…", "Download again", "—",
          "Rename…", "Move to folder…", "Change address…", "Copy URL", "—", "Remove…"}},
        {"failed with a retry pending",
         failedRetrying,
         {"Show in folder", "Pause", "Resume", "Add to schedule", "Speed limit…", "—", "Rename…",
          "Move to folder…", "Change address…", "Copy URL", "—", "Remove…"}},
        {"converting after completion",
         converting,
         {"Open", "Show in folder", "—", "Checksum…", "Copy URL", "—", "Remove…"}},
        {"own limit",
         limited,
         {"Show in folder", "Pause", "Speed limit (512 KB/s)…", "—", "Copy URL", "—", "Remove…"}},
    };
    // The trace names the failing case, because every case runs inside one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texts(c.item), c.expected);
    }
    // While its files are being renamed or moved, nothing that changes them is offered.
    EXPECT_EQ(texts(make(1, DownloadStatus::paused), true),
              (V{"Show in folder", "Resume", "Add to schedule", "Speed limit…", "—", "Copy URL",
                 "—", "Remove…"}));
}

class ItemMenuActions : public ::testing::Test {
  protected:
    // The engine library is a single instance shared by all tests, so it is initialized only once.
    // Its result is waited for, and a failure stops the test before any action runs.
    void SetUp() override {
        setUncaughtErrorHandler(&ignoreUncaught);
        if (!EngineLib::instance().isInitialized()) {
            EngineLibOptions options;
            options.libraryFolder = QStringLiteral(QUILLMAR_BRIDGE_DIR);
            auto init = EngineLib::instance().init(options);
            ASSERT_TRUE(waitFor([&] { return init.isFinished(); }));
            ASSERT_TRUE(init.result().has_value());
        }
        completed = make(1, DownloadStatus::completed);
        paused = make(2, DownloadStatus::paused);
        downloading = make(3, DownloadStatus::downloading);
        scheduled = make(4, DownloadStatus::scheduled);
        retrying = make(5, DownloadStatus::failed);
        retrying.retry_at = 1'700'000'000'000;
        // The five records have ids 1 to 5, and `retrying` is a failed download with a retry
        // pending. Messages left over from loading are cleared so that only the test's own calls
        // count.
        controller.onUpdate({completed, paused, downloading, scheduled, retrying});
        messages.clear();
    }
    void TearDown() override {
        // `context` is a QPointer, so if a test has already deleted it, this sees null and deletes
        // nothing.
        delete context;
        setUncaughtErrorHandler(nullptr);
    }

    // The first id replaces the selection and each later id is added to it, so select({3, 2})
    // leaves both selected.
    void select(std::initializer_list<std::int64_t> ids) {
        bool first = true;
        for (auto id : ids) {
            controller.select(id, !first);
            first = false;
        }
    }

    std::vector<std::string> messages;
    // Each failed engine call reports one message, and each message is stored in order.
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text.toStdString());
    }};
    // Dialogs and menus are opened over this widget, and the tests find them among its children.
    QPointer<QWidget> context = new QWidget;
    DownloadItem completed, paused, downloading, scheduled, retrying;
};

TEST_F(ItemMenuActions, SelectionActionsReachOnlyTheDownloadsTheyFit) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> selection;
        DownloadItem item;
        ItemMenuAction action;
        std::size_t calls;
    };
    // `calls` is the exact number of engine calls expected, whatever the size of the selection.
    // For example, pause with ids 2, 3 and 5 selected must still give exactly one call.
    const std::vector<Case> cases = {
        {"schedule skips the downloading one", {2, 3}, paused, ItemMenuAction::schedule, 1},
        {"schedule of a queued and a paused one", {2, 5}, paused, ItemMenuAction::schedule, 1},
        {"unschedule only the scheduled", {2, 4}, scheduled, ItemMenuAction::unschedule, 1},
        {"pause is the one download", {2, 3, 5}, downloading, ItemMenuAction::pause, 1},
        {"restart is the one download", {1, 2}, paused, ItemMenuAction::restart, 1},
        {"resume of a pending retry", {5}, retrying, ItemMenuAction::resume, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Selecting without the add flag replaces the previous case's selection.
        controller.select(c.selection.front());
        for (std::size_t i = 1; i < c.selection.size(); ++i) {
            controller.select(c.selection[i], true);
        }
        // Cleared after selecting, so only the messages caused by the action are compared.
        messages.clear();
        runItemMenuAction(context, controller, c.item, c.action);
        EXPECT_EQ(messages, std::vector<std::string>(c.calls, managerMissing));
    }
}

TEST_F(ItemMenuActions, SpeedLimitAppliesToTheUnfinishedSelectedDownloads) {
    // Completed download 1 takes no limit, which leaves 2 and 3 and gives the "2 downloads" title.
    select({1, 2, 3});
    auto limitedPaused = paused;
    limitedPaused.speed_limit = 524288;
    // The menu is opened on a copy whose own limit is 524288, which the dialog shows as 512.
    runItemMenuAction(context, controller, limitedPaused, ItemMenuAction::limit);
    auto* dialog = context->findChild<SpeedLimitDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Speed limit for 2 downloads"));
    // The current value is the own limit of the download the menu was opened on.
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("512"));
    // "No limit" is offered.
    EXPECT_NE(buttonWithText(*dialog, QStringLiteral("No limit")), nullptr);
    dialog->field()->setText(QStringLiteral("1024"));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    // Both in one call to the engine.
    ASSERT_TRUE(waitFor([&] { return !messages.empty(); }));
    // A single message for two downloads shows that both went in one engine call.
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});

    // One download: its own title; cancelling applies nothing.
    messages.clear();
    select({2});
    runItemMenuAction(context, controller, paused, ItemMenuAction::limit);
    QPointer<SpeedLimitDialog> single;
    // The first dialog may still exist as a child, so the visible one is picked.
    for (auto* d : context->findChildren<SpeedLimitDialog*>()) {
        if (d->isVisible()) {
            single = d;
        }
    }
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->windowTitle(), QStringLiteral("Speed limit for this download"));
    // `paused` has no own limit, so the field starts empty.
    EXPECT_TRUE(single->field()->text().isEmpty());
    single->reject();
    // Processing events lets anything the cancel queued run before the test checks that no call
    // was made.
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.empty());
}

TEST_F(ItemMenuActions, DialogEntriesOpenTheirDialogsOverTheScreen) {
    runItemMenuAction(context, controller, paused, ItemMenuAction::rename);
    runItemMenuAction(context, controller, paused, ItemMenuAction::url);
    QStringList titles;
    // Rename and "Change address" both open a TextDialog. Their titles are sorted, so the order of
    // children does not matter.
    for (auto* dialog : context->findChildren<TextDialog*>()) {
        titles << dialog->windowTitle();
        dialog->reject();
    }
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Change download address", "Rename"}));

    runItemMenuAction(context, controller, completed, ItemMenuAction::checksum);
    auto* checksum = context->findChild<ChecksumDialog*>();
    ASSERT_NE(checksum, nullptr);
    EXPECT_EQ(checksum->windowTitle(), QStringLiteral("Checksum of file1.zip"));
    checksum->reject();

    // Move opens the folder picker and returns at once; cancelling it moves nothing.
    select({3, 2});
    // The picker is found as a visible window rather than as a child of `context`.
    runItemMenuAction(context, controller, paused, ItemMenuAction::move);
    auto* picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->acceptButton()->text(), QStringLiteral("Move here"));
    // Cancelling and then processing events must leave `messages` empty, so no move reached the
    // engine.
    picker->reject();
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.empty());
}

TEST_F(ItemMenuActions, TheMenuOffersTheSnapshotAndADismissalDoesNothing) {
    select({2});
    // The menu deletes itself once hidden, so it is held by a QPointer that nulls on destruction.
    QPointer<QMenu> menu = showItemMenu(context, controller, paused, QPoint(10, 10));
    ASSERT_NE(menu, nullptr);
    std::vector<QString> shown;
    for (QAction* action : menu->actions()) {
        shown.push_back(action->isSeparator() ? QStringLiteral("—") : action->text());
        EXPECT_TRUE(action->isEnabled());
    }
    // The shown actions must match `itemMenuEntries` for the same record, dividers included.
    EXPECT_EQ(shown, texts(paused));

    // A push while the menu is open changes neither its entries nor the record it acts on.
    auto nowDownloading = paused;
    nowDownloading.status = DownloadStatus::downloading;
    // Record 2 turns into a downloading one and record 3 drops out. The open menu must keep its
    // entry count, so it was built from the record as it was when it opened.
    controller.onUpdate({completed, nowDownloading});
    EXPECT_EQ(menu->actions().size(), static_cast<qsizetype>(shown.size()));

    menu->hide();
    // Waits for the menu's deferred self-deletion to null the pointer.
    ASSERT_TRUE(waitFor([&] { return menu.isNull(); }));
    EXPECT_TRUE(messages.empty());
}

TEST_F(ItemMenuActions, ChosenEntriesRunOnlyWhileTheirScreenExists) {
    select({2});
    QPointer<QMenu> menu = showItemMenu(context, controller, paused, QPoint(10, 10));
    ASSERT_NE(menu, nullptr);
    QAction* copy = nullptr;
    QAction* resume = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Copy URL")) {
            copy = action;
        }
        if (action->text() == QStringLiteral("Resume")) {
            resume = action;
        }
    }
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(resume, nullptr);
    // `trigger` runs the action directly, without a click, and the address lands on the clipboard
    // at once.
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(paused.url));
    resume->trigger();
    // Resume reached the engine exactly once.
    EXPECT_EQ(messages, std::vector<std::string>{managerMissing});

    // Once the screen that opened it is gone, the menu goes with it.
    messages.clear();
    QPointer<QMenu> second = showItemMenu(context, controller, paused, QPoint(10, 10));
    // The menu's pointer is null right after this delete, so the menu was destroyed along with
    // `context`. TearDown then finds `context` null and deletes nothing.
    delete context;
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace quillmar::ui
