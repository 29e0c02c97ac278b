// The item dialogs: the text dialog's selection and submit rules, rename and change address
// through the controller, the move of idle downloads only, and the checksum dialog against a
// file the real engine downloaded from the loopback server.

#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <optional>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/ui/item_dialogs.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::screenshotPath;
using testing::settle;
using testing::waitUntil;

using test_support::button;

// Looks the id up in the engine's list; empty when the engine does not list it, as after a
// removal.
std::optional<DownloadItem> listedById(std::int64_t id) {
    return testing::listedDownload([&](const DownloadItem& item) { return item.id == id; });
}

// The selection always starts at 0. With stem on it ends before the last dot: "report.final.pdf"
// gives 12, "movie.part1.mkv" gives 11. A name whose only dot is its first character (".profile",
// 8) and a name with no dot ("README", 6) are selected whole. With stem off, all 16 characters are
// selected, and an empty text gives 0.
TEST(TextDialog, InitialSelection) {
    struct Case {
        const char* text;
        bool stem;
        int length;
    };
    const Case cases[] = {
        {"report.final.pdf", true, 12},  {"movie.part1.mkv", true, 11},
        {".profile", true, 8},           {"README", true, 6},
        {"report.final.pdf", false, 16}, {"", true, 0},
    };
    for (const Case& c : cases) {
        const TextSelection selection = initialSelection(QString::fromLatin1(c.text), c.stem);
        EXPECT_EQ(selection.start, 0) << c.text;
        EXPECT_EQ(selection.length, c.length) << c.text;
    }
}

TEST(TextDialog, SubmitTrimsAndKeepsErrorsUntilTheNextSubmit) {
    TextDialogOptions options;
    options.validate = [](const QString& text) -> std::optional<QString> {
        return text.startsWith(QStringLiteral("https://")) ? std::nullopt
                                                           : std::optional(QStringLiteral("bad"));
    };
    // With these options the confirm button reads "Save", and the whole starting text is selected.
    TextDialog dialog(nullptr, QStringLiteral("https://a/b"), QStringLiteral("New URL"),
                      QStringLiteral("Title"), options);
    dialog.show();
    EXPECT_EQ(button(dialog, "confirmButton")->text(), QStringLiteral("Save"));
    EXPECT_EQ(dialog.field()->selectedText(), QStringLiteral("https://a/b"));

    dialog.field()->setText(QStringLiteral("   "));
    QTest::keyClick(dialog.field(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.errorText(), QStringLiteral("Cannot be empty"));
    dialog.field()->setText(QStringLiteral("ftp://a/b"));
    EXPECT_EQ(dialog.errorText(), QStringLiteral("Cannot be empty"));  // editing keeps it
    QTest::mouseClick(button(dialog, "confirmButton"), Qt::LeftButton);
    EXPECT_EQ(dialog.errorText(), QStringLiteral("bad"));
    EXPECT_FALSE(dialog.answer().has_value());

    dialog.field()->setText(QStringLiteral("  https://c/d  "));
    QTest::keyClick(dialog.field(), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.answer(), QStringLiteral("https://c/d"));

    // Built without options; Escape rejects it, so no answer is kept.
    TextDialog cancelled(nullptr, QStringLiteral("x"), QStringLiteral("L"), QStringLiteral("T"));
    cancelled.show();
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    EXPECT_FALSE(cancelled.answer().has_value());

    // Return on the focused "Cancel" presses it, as Space does.
    TextDialog onCancel(nullptr, QStringLiteral("x"), QStringLiteral("L"), QStringLiteral("T"));
    onCancel.show();
    // The button is found by its object name.
    QPushButton* cancel = button(onCancel, "cancelButton");
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Return);
    EXPECT_FALSE(onCancel.isVisible());
    EXPECT_EQ(onCancel.result(), QDialog::Rejected);
    EXPECT_FALSE(onCancel.answer().has_value());
}

// Dialogs are parented to a shown window and work against the real engine. messages collects what
// the controller reports, so an empty vector means no call failed.
class ItemDialogsEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        engineHome();
        window.resize(900, 700);
        window.show();
    }

    // A paused download of a link nobody serves, in the downloads folder.
    DownloadItem pausedDownload(const QString& name) {
        // Port 1 on the loopback address, started paused, so the download never transfers. If the
        // add fails, the EXPECT records it, and the lookup of id 0 falls back to an empty item.
        auto id =
            api::addDownload(QStringLiteral("https://127.0.0.1:1/") + name, name,
                             engineHome().downloads, StartMode::paused, DownloadKind::file, {});
        EXPECT_TRUE(id.has_value());
        return listedById(id.value_or(0)).value_or(DownloadItem{});
    }

    template <class T>
    T* dialog() {
        QCoreApplication::processEvents();
        return window.findChild<T*>();
    }

    QWidget window;
    std::vector<QString> messages;
    DownloadsController controller{[this](const QString& text) {
        messages.push_back(text);
    }};
};

TEST_F(ItemDialogsEngine, RenameSelectsTheStemAndRenamesOnlyOnAChange) {
    const DownloadItem item = pausedDownload(QStringLiteral("movie.part1.mkv"));
    showRenameDialog(&window, controller, item);
    auto* rename = dialog<TextDialog>();
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->windowTitle(), QStringLiteral("Rename"));
    EXPECT_EQ(button(*rename, "confirmButton")->text(), QStringLiteral("Rename"));
    // Only the stem of "movie.part1.mkv" is selected, leaving ".mkv" as it is.
    EXPECT_EQ(rename->field()->selectedText(), QStringLiteral("movie.part1"));
    rename->grab().save(screenshotPath(QStringLiteral("rename_dialog")));

    // Unchanged: closes, no call (a call for an unknown id would show the engine's refusal).
    DownloadItem unknown = item;
    // An id the engine does not know: any rename call for it would come back as a message, so an
    // empty messages proves no call was made.
    unknown.id = 987654;
    rename->reject();
    showRenameDialog(&window, controller, unknown);
    // Deletes the rejected dialog, so the lookup below finds the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    rename = dialog<TextDialog>();
    ASSERT_NE(rename, nullptr);
    QTest::keyClick(rename->field(), Qt::Key_Return);
    EXPECT_TRUE(messages.empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    showRenameDialog(&window, controller, item);
    rename = dialog<TextDialog>();
    ASSERT_NE(rename, nullptr);
    // The spaces around the name are trimmed, so the listed name becomes exactly "new.mkv".
    rename->field()->setText(QStringLiteral("  new.mkv "));
    QTest::mouseClick(button(*rename, "confirmButton"), Qt::LeftButton);
    // The engine renames off the window's thread.
    ASSERT_TRUE(waitUntil([&] { return !controller.fileWork(item.id); }));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(listedById(item.id)->file_name, "new.mkv");
    // Removes the test's download, so later tests do not find it in the engine's list.
    api::removeDownload(item.id, true);
}

TEST_F(ItemDialogsEngine, ChangeAddressValidatesAndSetsOnlyANewLink) {
    const DownloadItem item = pausedDownload(QStringLiteral("expiring.zip"));
    showChangeUrlDialog(&window, controller, item);
    auto* change = dialog<TextDialog>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->windowTitle(), QStringLiteral("Change download address"));
    EXPECT_EQ(button(*change, "confirmButton")->text(), QStringLiteral("Save"));
    auto* hint = change->findChild<QLabel*>(QStringLiteral("hint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(),
              QStringLiteral("Use this when the link expired or stopped working. Copy a fresh "
                             "link to the same file from the website; the download resumes where "
                             "it stopped if the file is the same."));
    // An ftp link fails the dialog's own check, so the dialog stays open with its error.
    change->field()->setText(QStringLiteral("ftp://host/expiring.zip"));
    QTest::keyClick(change->field(), Qt::Key_Return);
    EXPECT_EQ(change->errorText(), QStringLiteral("Not an http(s) link"));
    EXPECT_TRUE(change->isVisible());
    change->grab().save(screenshotPath(QStringLiteral("change_url_dialog")));

    const QString fresh = QStringLiteral("https://127.0.0.1:1/fresh/expiring.zip");
    // The leading space is trimmed, so the listed link equals fresh exactly.
    change->field()->setText(QStringLiteral(" ") + fresh);
    QTest::keyClick(change->field(), Qt::Key_Return);
    EXPECT_FALSE(change->isVisible());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(QString::fromStdString(listedById(item.id)->url), fresh);

    DownloadItem unknown = item;
    unknown.id = 987655;
    // The same link for an unknown id: Return with the text unchanged closes without a call, and a
    // call would have added a refusal to messages.
    showChangeUrlDialog(&window, controller, unknown);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    change = dialog<TextDialog>();
    ASSERT_NE(change, nullptr);
    QTest::keyClick(change->field(), Qt::Key_Return);  // unchanged: no call
    EXPECT_TRUE(messages.empty());
    api::removeDownload(item.id, true);
}

TEST_F(ItemDialogsEngine, MoveTakesOnlyIdleDownloadsInOrder) {
    QString answer = engineHome().downloads + QStringLiteral("/moved");
    QDir().mkpath(answer);

    DownloadItem running;
    running.id = 1;
    running.status = DownloadStatus::downloading;
    DownloadItem queued;
    queued.id = 2;
    queued.status = DownloadStatus::queued;
    // A downloading and a queued item only: nothing is idle, so no folder picker opens.
    chooseMoveFolder(&window, controller, {running, queued});
    EXPECT_EQ(test_support::visibleWindow<FolderPicker>(), nullptr);

    std::vector<DownloadItem> idle;
    for (const char* name : {"one.zip", "two.zip", "three.zip"}) {
        idle.push_back(pausedDownload(QString::fromLatin1(name)));
    }
    // The mixed list puts a running item first, yet the picker opens in the folder of idle[0], the
    // first idle item. Only the three idle items move; the running and queued ones, which the
    // engine never listed, are left out.
    chooseMoveFolder(&window, controller, {running, idle[0], idle[1], queued, idle[2]});
    auto* picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory(), QString::fromStdString(idle[0].save_dir));
    ASSERT_TRUE(test_support::confirmFolderPicker(picker, QStringLiteral("Move here"), answer));
    // Polls until all three idle items are listed in the new folder.
    ASSERT_TRUE(waitUntil([&] {
        for (const DownloadItem& item : idle) {
            if (QString::fromStdString(listedById(item.id)->save_dir) != answer) {
                return false;
            }
        }
        return true;
    }));
    // The last move's reply comes after the list shows it; the controller must see it.
    settle(300);
    EXPECT_TRUE(messages.empty());
    for (const DownloadItem& item : idle) {
        api::removeDownload(item.id, true);
    }
}

TEST_F(ItemDialogsEngine, ChecksumComputesComparesAndFollowsThePastedLength) {
    test::TestServer server;
    // 200000 generated bytes served from the loopback test server.
    server.serve_generated("/sum.bin", 200000, 11);
    auto id = api::addDownload(QString::fromStdString(server.url("/sum.bin")), std::nullopt,
                               engineHome().downloads, StartMode::now, DownloadKind::file, {});
    ASSERT_TRUE(id.has_value());
    // Waits up to 20000 ms for the engine to list the download as completed.
    ASSERT_TRUE(waitUntil(
        [&] { return listedById(*id) && listedById(*id)->status == DownloadStatus::completed; },
        20000));
    const DownloadItem item = *listedById(*id);
    QFile file(fullPath(item));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The downloaded bytes give reference digests computed here, independent of the dialog.
    const QByteArray bytes = file.readAll();
    auto digest = [&](QCryptographicHash::Algorithm algorithm) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
    };

    showChecksumDialog(&window, item);
    // Looked at before the event loop turns: a small file's digest may be in by its first turn.
    auto* checksum = window.findChild<ChecksumDialog*>();
    ASSERT_NE(checksum, nullptr);
    EXPECT_EQ(checksum->windowTitle(), QStringLiteral("Checksum of ") + qstr(item.file_name));
    EXPECT_EQ(checksum->kind(), ChecksumKind::sha256);
    EXPECT_TRUE(checksum->busy());  // computing at once
    // Text typed while the dialog is busy gives no match text.
    checksum->compareField()->setText(QStringLiteral("something"));
    EXPECT_TRUE(checksum->matchText().isEmpty());  // nothing to compare while busy
    ASSERT_TRUE(waitUntil([&] { return !checksum->busy(); }));
    EXPECT_EQ(checksum->digest(), digest(QCryptographicHash::Sha256));

    // Same length as the chosen kind: only the comparison follows; case does not matter.
    checksum->compareField()->setText(QStringLiteral("  ") +
                                      digest(QCryptographicHash::Sha256).toUpper());
    EXPECT_FALSE(checksum->busy());
    EXPECT_EQ(checksum->matchText(), QStringLiteral("Matches: the file is intact."));
    // 64 zeros have SHA-256's length, so only the comparison changes, to a mismatch.
    checksum->compareField()->setText(QString(64, QLatin1Char('0')));
    EXPECT_EQ(checksum->matchText(),
              QStringLiteral("Does not match: the file is damaged or different."));
    checksum->grab().save(screenshotPath(QStringLiteral("checksum_dialog")));

    // 32 characters pick MD5 and recompute.
    checksum->compareField()->setText(digest(QCryptographicHash::Md5));
    EXPECT_EQ(checksum->kind(), ChecksumKind::md5);
    EXPECT_TRUE(checksum->busy());
    EXPECT_TRUE(checksum->matchText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !checksum->busy(); }));
    EXPECT_EQ(checksum->digest(), digest(QCryptographicHash::Md5));
    EXPECT_EQ(checksum->matchText(), QStringLiteral("Matches: the file is intact."));

    // The copy button puts the shown MD5 digest on the clipboard.
    QTest::mouseClick(checksum->findChild<QToolButton*>(QStringLiteral("copyButton")),
                      Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), digest(QCryptographicHash::Md5));

    // Two kinds in quick succession: only the last one's result shows.
    checksum->compareField()->clear();
    // MD5 and then SHA-1 are chosen at once; the wait and the settle give a late MD5 result time
    // to arrive. Only SHA-1 must show afterwards.
    checksum->choose(ChecksumKind::md5);
    checksum->choose(ChecksumKind::sha1);
    ASSERT_TRUE(waitUntil([&] { return !checksum->busy(); }));
    settle(300);
    EXPECT_EQ(checksum->kind(), ChecksumKind::sha1);
    EXPECT_EQ(checksum->digest(), digest(QCryptographicHash::Sha1));

    // A digest typed into the comparison field, then Return: the dialog's one action, "Close",
    // after the comparison has been shown.
    const QPointer<ChecksumDialog> alive(checksum);
    checksum->compareField()->setFocus();
    // Typed one key at a time, the text passes 32 characters on its way to SHA-1's 40, which may
    // switch the kind for a moment; hence the wait before the comparison.
    QTest::keyClicks(checksum->compareField(), digest(QCryptographicHash::Sha1));
    ASSERT_TRUE(waitUntil([&] { return !checksum->busy(); }));
    EXPECT_EQ(checksum->matchText(), QStringLiteral("Matches: the file is intact."));
    QTest::keyClick(checksum->compareField(), Qt::Key_Return);
    EXPECT_TRUE(alive.isNull() || !alive->isVisible());
    api::removeDownload(item.id, true);
}

TEST_F(ItemDialogsEngine, ChecksumOfAnUnfinishedDownloadShowsTheEngineError) {
    const DownloadItem item = pausedDownload(QStringLiteral("half.zip"));
    std::vector<int> closed;
    // Counts calls of the close callback; one click on "Close" must call it exactly once.
    showChecksumDialog(&window, item, [&] { closed.push_back(1); });
    auto* checksum = dialog<ChecksumDialog>();
    ASSERT_NE(checksum, nullptr);
    // A paused download is unfinished, so the engine refuses the digest, and its message shows in
    // the visible error label with no digest.
    ASSERT_TRUE(waitUntil([&] { return !checksum->busy(); }));
    EXPECT_EQ(checksum->error(), QStringLiteral("the download has not finished"));
    auto* error = checksum->findChild<QLabel*>(QStringLiteral("checksumError"));
    EXPECT_TRUE(error->isVisibleTo(checksum));
    EXPECT_EQ(error->text(), QStringLiteral("the download has not finished"));
    EXPECT_FALSE(checksum->digest().has_value());
    QTest::mouseClick(button(*checksum, "closeButton"), Qt::LeftButton);
    EXPECT_EQ(closed.size(), 1u);
    api::removeDownload(item.id, true);
}

}  // namespace
}  // namespace quillmar::ui
