// The add dialog against the real engine library and the loopback test server: the probe at
// once or after a quiet spell, what a result shows, the newest probe winning, the browser's
// headers following the link, adding in each start mode, and errors kept inside the dialog.

#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/src/controller/downloads_controller.hpp"
#include "app/src/format/format.hpp"
#include "app/src/ui/add_dialog.hpp"
#include "app/src/ui/add_dialog_chips.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "app/tests/ui/ui_test_support.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::screenshotPath;
using testing::settle;
using testing::waitUntil;

// Presses the dialog's button and waits for the engine's answer to the add it hands over.
// An added dialog closes, and may be gone by then.
void press(AddDialog& dialog, const char* name) {
    // QPointer tracks the dialog so the wait below can tell a dialog deleted after a successful
    // add from one that is still adding; a plain pointer would dangle once an accepted dialog is
    // destroyed.
    QPointer<AddDialog> open(&dialog);
    // The button is looked up by object name, so the name passed in must match one the dialog
    // gives its buttons.
    QTest::mouseClick(dialog.findChild<QPushButton*>(QString::fromLatin1(name)), Qt::LeftButton);
    // The wait ends when the dialog is gone or no longer reports an add in flight. A failed ASSERT
    // here returns only from this helper, not from the calling test, which carries on.
    ASSERT_TRUE(waitUntil([&] { return !open || !open->adding(); }));
}

// Collects the texts of the chip labels a person would see, in the order findChildren returns
// them, so tests can compare them with an expected list.
QStringList chipTexts(const AddDialog& dialog) {
    // Widgets added to a shown dialog are shown by a queued call.
    QCoreApplication::processEvents();
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>(QStringLiteral("chipText"))) {
        // A label counts only if it would show with the dialog and its own container has not been
        // hidden, so chips left behind from an earlier result are not collected.
        if (label->isVisibleTo(&dialog) && !label->parentWidget()->isHidden()) {
            texts << label->text();
        }
    }
    return texts;
}

using test_support::button;

// A null widget counts as not shown, so the result of a findChild can be passed straight in.
bool shown(const QWidget& dialog, const QWidget* widget) {
    return widget != nullptr && widget->isVisibleTo(&dialog);
}

// Looks up the engine's listed download whose URL is exactly this string, or none. Tests depend on
// this after each add and remove the item again, so later lookups for the same URL see no
// leftovers.
std::optional<DownloadItem> listed(const std::string& url) {
    return testing::listedDownload([&](const DownloadItem& item) { return item.url == url; });
}

// The cases pin down the name rules. Surrounding blanks are trimmed, so " a.b.c " becomes
// "a.b.mp3". Only the last extension is replaced. A name without a dot gains one. A leading dot is
// not taken as an extension. An empty or blank name stays empty.
TEST(AddDialogTexts, ExtensionReplacement) {
    struct Case {
        const char* name;
        const char* extension;
        const char* expected;
    };
    const Case cases[] = {
        {"clip.mp4", "m4a", "clip.m4a"},
        {"clip.m4a", "mp3", "clip.mp3"},
        {"clip.mp3", "mp4", "clip.mp4"},
        {"clip", "mp4", "clip.mp4"},
        {"", "mp4", ""},
        {".profile", "mp4", ".profile.mp4"},
        {" a.b.c ", "mp3", "a.b.mp3"},
        {"   ", "mp4", ""},
    };
    for (const Case& c : cases) {
        // The case's name is streamed into the failure message so a failing row can be told apart.
        EXPECT_EQ(withExtension(QString::fromUtf8(c.name), QString::fromUtf8(c.extension)),
                  QString::fromUtf8(c.expected))
            << c.name;
    }
}

// One info per kind shows which chips each produces and in which order. The tools progress and
// duplicate texts are checked too.
TEST(AddDialogTexts, ChipsByKind) {
    UrlInfo hls;
    hls.kind = DownloadKind::hls;
    hls.category = Category::video;
    hls.segments = 120;
    // 3725.4 seconds is 3600 + 120 + 5.4, shown as 1:02:05 with the fraction dropped.
    hls.duration = 3725.4;
    hls.encrypted = true;
    // The plain stream starts as a copy and loses its part count, duration and encryption, so
    // those three chips must drop out while the kind and resume chips stay.
    UrlInfo plainHls = hls;
    plainHls.segments.reset();
    plainHls.duration.reset();
    plainHls.encrypted = false;
    UrlInfo video;
    video.kind = DownloadKind::ytdlp;
    // The facebook host gives the "Facebook · yt-dlp" chip. The 65 seconds set next show as 1:05.
    video.url = "https://m.facebook.com/watch?v=1";
    video.duration = 65;
    UrlInfo file;
    file.category = Category::compressed;
    // 1536 bytes is 1.5 × 1024, shown as "1.50 KB"; resumable gives the multi-connection chip.
    file.size = 1536;
    file.resumable = true;
    UrlInfo unknown;
    // With no size and no resume set, the chips say "Unknown size" and "No resume · single
    // connection".
    unknown.category = Category::programs;

    // Keeps only each chip's text, in the order infoChips returns them.
    auto texts = [](const UrlInfo& info) {
        QStringList out;
        for (const ChipSpec& chip : infoChips(info)) {
            out << chip.text;
        }
        return out;
    };
    EXPECT_EQ(texts(hls), (QStringList{"HLS stream · 120 parts", "1:02:05", "Encrypted (AES-128)",
                                       "Resumable · multi-connection"}));
    EXPECT_EQ(texts(plainHls), (QStringList{"HLS stream", "Resumable · multi-connection"}));
    EXPECT_EQ(texts(video), (QStringList{"Facebook · yt-dlp", "1:05", "Resumable"}));
    EXPECT_EQ(texts(file), (QStringList{"Compressed", "1.50 KB", "Resumable · multi-connection"}));
    EXPECT_EQ(texts(unknown),
              (QStringList{"Programs", "Unknown size", "No resume · single connection"}));

    ToolInstallProgress progress;
    // A progress with no tool named yet reads "Starting…".
    EXPECT_EQ(toolsProgressText(progress), QStringLiteral("Starting…"));
    progress.tool = "yt-dlp";
    progress.received = 2048;
    EXPECT_EQ(toolsProgressText(progress), QStringLiteral("Downloading yt-dlp · 2.00 KB"));
    // 3 × 1048576 bytes is 3.00 MB; once a total is known the text gains "of" and the total after
    // the 2048 bytes (2.00 KB) received.
    progress.total = 3 * 1048576;
    EXPECT_EQ(toolsProgressText(progress),
              QStringLiteral("Downloading yt-dlp · 2.00 KB of 3.00 MB"));

    DownloadItem item;
    item.file_name = "a b.zip";
    item.status = DownloadStatus::completed;
    // The notice quotes the file name and gives the status in lower case.
    EXPECT_EQ(duplicateNotice(item),
              QStringLiteral("Already in your list as \"a b.zip\" (completed). Adding it again "
                             "saves a second copy."));
}

// Each test gets a shown 900×700 window as the dialogs' parent, a loopback server to probe, and
// the list of replies the dialogs hand back.
class AddDialogEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The engine's home is prepared before any dialog talks to the engine. Tests call it again
        // later only to read the downloads folder.
        engineHome();
        window.resize(900, 700);
        window.show();
    }
    void TearDown() override {
        // A dialog still open answers as it closes: it must answer this test, while `replies` is
        // there, not a later one from the event loop.
        for (AddDialog* dialog : window.findChildren<AddDialog*>()) {
            // Rejecting makes each open dialog answer now, while the fixture still exists.
            dialog->reject();
        }
        // Runs pending deferred deletes, so rejected dialogs are destroyed before the fixture's
        // members go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Opens through the public entry and returns the dialog it shows.
    AddDialog* open(AddDialogOptions options, DownloadsController* controller = nullptr) {
        // Each reply is appended to `replies`. The dialog is then found as a child of the window,
        // and a null result means none was shown. When several dialogs are left as children,
        // findChild may return any of them. This is why the looping tests flush deferred deletes
        // between cases.
        showAddDialogWith(&window, controller, std::move(options),
                          [this](IncomingReply reply) { replies.push_back(reply); });
        return window.findChild<AddDialog*>();
    }

    // Builds the full loopback link for a path the server serves.
    std::string url(const char* path) const { return server.url(path); }

    QWidget window;
    test::TestServer server;
    // Filled by the callback given in open(). TearDown rejects every dialog first, so no callback
    // runs after this is gone.
    std::vector<IncomingReply> replies;
};

TEST_F(AddDialogEngine, GivenLinkIsProbedAtOnceAndAdded) {
    // 300000 bytes is about 292.97 × 1024, which the size chip rounds to "293 KB".
    server.serve_generated("/files/archive.zip", 300000, 7);
    AddDialog* dialog = open({.url = QString::fromStdString(url("/files/archive.zip"))});
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add download"));
    EXPECT_TRUE(dialog->probing());  // no quiet spell for the link it opened with
    EXPECT_FALSE(dialog->debouncePending());
    EXPECT_TRUE(shown(*dialog, dialog->findChild<QWidget*>(QStringLiteral("checking"))));
    // Start stays disabled until the probe has answered.
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());

    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeResult().has_value()) << dialog->probeError()->toStdString();
    EXPECT_EQ(chipTexts(*dialog),
              (QStringList{"Compressed", "293 KB", "Resumable · multi-connection"}));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("archive.zip"));
    // With no folder given, the probe's answer fills in a folder under the engine's downloads
    // folder.
    EXPECT_TRUE(dialog->folderField()->text().startsWith(engineHome().downloads));
    EXPECT_FALSE(shown(*dialog, dialog->findChild<QWidget*>(QStringLiteral("checking"))));
    // Without browserCanDownload in the options, there is no browser button to offer.
    EXPECT_FALSE(shown(*dialog, button(*dialog, "useBrowserButton")));
    EXPECT_EQ(button(*dialog, "laterButton")->text(), QStringLiteral("Download later"));
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_file")));

    // The person's own name and folder win; blanks around them do not reach the engine.
    const QString folder = engineHome().downloads + QStringLiteral("/mine");
    dialog->nameField()->setText(QStringLiteral("  renamed.zip "));
    dialog->folderField()->setText(QStringLiteral(" ") + folder + QStringLiteral(" "));
    press(*dialog, "startButton");
    // Exactly one reply, and it is an accept.
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed(url("/files/archive.zip"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->file_name, "renamed.zip");
    EXPECT_EQ(QString::fromStdString(item->save_dir), folder);
    EXPECT_EQ(item->kind, DownloadKind::file);
    // Removes the item so that later lookups by the same URL in this run find nothing.
    api::removeDownload(item->id, true);
}

TEST_F(AddDialogEngine, TypedLinkIsProbedAfterQuietAndEnterStarts) {
    server.serve_generated("/typed.bin", 5000, 3);
    AddDialog* dialog = open({.url = QString()});
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->urlField()->text().isEmpty());
    EXPECT_FALSE(dialog->probing());
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());

    // Types a prefix of the served path one key at a time, which only starts the quiet spell; a
    // probe now would ask for a path the server does not serve.
    QTest::keyClicks(dialog->urlField(), QString::fromStdString(url("/typed.bi")));
    EXPECT_TRUE(dialog->debouncePending());
    EXPECT_FALSE(dialog->probing());
    // A text that is no link cancels the pending probe.
    dialog->urlField()->setText(QStringLiteral("not a link"));
    // Leaving no link behind cancels the pending probe and keeps Start disabled.
    EXPECT_FALSE(dialog->debouncePending());
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());
    dialog->urlField()->setText(QString::fromStdString(url("/typed.bi")));
    // The last key completes "/typed.bin" and starts the quiet spell again.
    QTest::keyClick(dialog->urlField(), Qt::Key_N);
    EXPECT_TRUE(dialog->debouncePending());
    // No request has reached the server yet, which shows no probe ran during typing.
    EXPECT_EQ(server.request_count("/typed.bin"), 0u);

    // The quiet spell ends in a probe; on a busy machine its answer may arrive in the same
    // turn of the event loop, so the end of the spell is waited for, not the probing state.
    ASSERT_TRUE(waitUntil([&] { return !dialog->debouncePending(); }));
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeResult().has_value());
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("typed.bin"));
    // At least one request, since the engine may ask the server more than once during a probe.
    EXPECT_GE(server.request_count("/typed.bin"), 1u);

    // This local QPointer hides the fixture's open() for the rest of the test. It goes null when
    // the accepted dialog is deleted.
    QPointer<AddDialog> open(dialog);
    // Return in the link field starts the download.
    QTest::keyClick(dialog->urlField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !open || !open->adding(); }));
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed(url("/typed.bin"));
    ASSERT_TRUE(item.has_value());
    api::removeDownload(item->id, true);
}

// Return presses the focused push button, as Space does, and "Start download" anywhere else.
TEST_F(AddDialogEngine, ReturnPressesTheFocusedButtonElseStart) {
    struct Case {
        const char* focus;
        IncomingReply reply;
        std::optional<bool> paused;  // none: nothing added
    };
    // Only "Download later" adds paused. Cancel adds nothing and answers cancelled. Every other
    // focus ends in a started download.
    const Case cases[] = {
        {"laterButton", IncomingReply::accepted, true},
        {"nameField", IncomingReply::accepted, false},
        {"folderField", IncomingReply::accepted, false},
        {"startButton", IncomingReply::accepted, false},
        {"cancelButton", IncomingReply::cancelled, std::nullopt},
    };
    // The counter gives each case its own path, so listed() finds only this case's download.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        replies.clear();
        const std::string path = "/keys/file-" + std::to_string(++n) + ".bin";
        server.serve_generated(path, 300000, 7);
        QPointer<AddDialog> dialog = open({.url = QString::fromStdString(url(path.c_str()))});
        ASSERT_FALSE(dialog.isNull());
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        auto* focused = dialog->findChild<QWidget*>(QString::fromLatin1(c.focus));
        ASSERT_NE(focused, nullptr);
        // Focus is set first, because Return acts on whatever holds focus.
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Return);
        // Two waits: the first for the add to settle or the dialog to go, the second for the
        // reply, which for Cancel comes without any add.
        ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->adding(); }));
        ASSERT_TRUE(waitUntil([&] { return !replies.empty(); }));
        EXPECT_EQ(replies, std::vector<IncomingReply>{c.reply});
        auto item = listed(url(path.c_str()));
        // A download is listed exactly when the case expects one.
        ASSERT_EQ(item.has_value(), c.paused.has_value());
        if (item) {
            EXPECT_EQ(item->status == DownloadStatus::paused, *c.paused);
            api::removeDownload(item->id, true);
        }
        // Deletes the closed dialog so the next open() finds the new dialog and not this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(AddDialogEngine, ClipboardIsReadOnlyWithoutAGivenLink) {
    const QString link = QString::fromStdString(url("/clip.zip"));
    struct Case {
        QString clipboard;
        std::optional<QString> given;
        QString expected;
    };
    // The first clipboard text is trimmed to the link. A blank inside the host and an ftp scheme
    // are not taken as links. The last row gives an empty link, which is still a given one.
    const Case cases[] = {
        {QStringLiteral("  ") + link + QStringLiteral("\n"), std::nullopt, link},
        {QStringLiteral("https://a b/c.zip"), std::nullopt, QString()},
        {QStringLiteral("ftp://host/c.zip"), std::nullopt, QString()},
        {link, QString(), QString()},  // given, if empty: no clipboard
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clipboard.toStdString());
        // The clipboard is set before opening, since the dialog reads it as it opens.
        QGuiApplication::clipboard()->setText(c.clipboard);
        // std::nullopt means no link was given and the clipboard is read. An empty QString counts
        // as given and leaves the clipboard unread.
        AddDialog* dialog = open({.url = c.given});
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->urlField()->text(), c.expected);
        // A probe starts at once exactly when the field was filled.
        EXPECT_EQ(dialog->probing(), !c.expected.isEmpty());
        QTest::mouseClick(button(*dialog, "cancelButton"), Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // One cancelled reply per case, four in all.
    EXPECT_EQ(replies, std::vector<IncomingReply>(4, IncomingReply::cancelled));
}

// Ctrl+N with a link on the clipboard: the link is there, selected, and typing replaces it.
TEST_F(AddDialogEngine, ALinkFromTheClipboardIsSelectedSoTypingReplacesIt) {
    const QString link = QString::fromStdString(url("/clip.zip"));
    QGuiApplication::clipboard()->setText(link);
    // Opens with every option left at its default, which means no link is given.
    AddDialog* dialog = open({});
    ASSERT_NE(dialog, nullptr);
    QLineEdit* field = dialog->urlField();
    // The link field holds focus, and the whole pasted link is selected.
    EXPECT_EQ(dialog->focusWidget(), field);
    EXPECT_EQ(field->selectedText(), link);
    // Typing over the selection replaces the link instead of appending to it.
    QTest::keyClicks(field, QStringLiteral("https://example.com/other.zip"));
    EXPECT_EQ(field->text(), QStringLiteral("https://example.com/other.zip"));
    dialog->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AddDialogEngine, OnlyTheNewestProbeCounts) {
    server.serve_generated("/slow.zip", 1000, 1);
    // The slow link's reply is held for 1500 ms, so it answers after the fast one.
    server.add_fault("/slow.zip", {.stall_for = std::chrono::milliseconds(1500)});
    server.serve_generated("/fast.iso", 2000, 2);
    AddDialog* dialog = open({.url = QString::fromStdString(url("/slow.zip"))});
    ASSERT_NE(dialog, nullptr);
    // Waits until the slow request has reached the server, so its probe is still in flight when
    // the link changes.
    ASSERT_TRUE(server.wait_for_requests("/slow.zip", 1));
    dialog->urlField()->setText(QString::fromStdString(url("/fast.iso")));
    // The first result to land must be the fast link's, not the stalled one's.
    ASSERT_TRUE(waitUntil([&] { return dialog->probeResult().has_value(); }));
    EXPECT_EQ(dialog->probeResult()->url, url("/fast.iso"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("fast.iso"));
    // The slow reply arrives later and changes nothing.
    settle(2000);
    EXPECT_FALSE(dialog->probing());
    ASSERT_TRUE(dialog->probeResult().has_value());
    EXPECT_EQ(dialog->probeResult()->url, url("/fast.iso"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("fast.iso"));
}

TEST_F(AddDialogEngine, FailedProbeStillAddsAsAFile) {
    // The server does not serve this path, so the probe fails.
    AddDialog* dialog = open({.url = QString::fromStdString(url("/missing/report.pdf"))});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeError().has_value());
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("probeError"));
    ASSERT_TRUE(shown(*dialog, error));
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("Could not check the link: ")));
    EXPECT_TRUE(error->text().endsWith(
        QStringLiteral("\nYou can still add it; the name will come from the URL.")));
    // mid(26) skips "Could not check the link: ", which is 26 characters. The rest of that first
    // line must be non-empty, so a reason is given.
    EXPECT_FALSE(error->text().mid(26).section('\n', 0, 0).isEmpty());
    EXPECT_TRUE(shown(*dialog, dialog->nameField()));
    EXPECT_TRUE(button(*dialog, "laterButton")->isEnabled());
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_probe_failed")));

    // "Download later" still adds the link as a paused file download even though the probe failed.
    press(*dialog, "laterButton");
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed(url("/missing/report.pdf"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->status, DownloadStatus::paused);
    EXPECT_EQ(item->kind, DownloadKind::file);
    api::removeDownload(item->id, true);
}

// "The name will come from the URL" must hold after a link whose probe fails: what the last
// probe filled in leaves with its link, what the person typed stays.
TEST_F(AddDialogEngine, NameFromAnEarlierProbeLeavesWithItsLink) {
    server.serve_generated("/medium.mp4", 2000, 6);
    struct Case {
        const char* what;
        const char* typedName;  // null: the probe's name is left as it is
        const char* failing;
        const char* saved;
    };
    // The saved name is the last segment of the failing link unless a name was typed.
    const Case cases[] = {
        {"probe's name", nullptr, "/gone/report.bin", "report.bin"},
        {"typed name", "mine.mp4", "/gone/other.bin", "mine.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddDialog* dialog = open({.url = QString::fromStdString(url("/medium.mp4"))});
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        // The first probe filled in the name and the folder.
        ASSERT_EQ(dialog->nameField()->text(), QStringLiteral("medium.mp4"));
        ASSERT_FALSE(dialog->folderField()->text().isEmpty());
        if (c.typedName != nullptr) {
            dialog->nameField()->setText(QString::fromLatin1(c.typedName));
        }

        dialog->urlField()->setText(QString::fromStdString(url(c.failing)));
        // Up to 5000 ms for the failing probe's error; the link was changed without typing.
        ASSERT_TRUE(waitUntil([&] { return dialog->probeError().has_value(); }, 5000));
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        // A name the probe filled in is cleared, and a typed one is kept.
        EXPECT_EQ(dialog->nameField()->text(),
                  c.typedName != nullptr ? QString::fromLatin1(c.typedName) : QString());
        // The folder came from the probe too: the engine's default folder decides again.
        EXPECT_TRUE(dialog->folderField()->text().isEmpty());

        press(*dialog, "laterButton");
        ASSERT_EQ(replies.back(), IncomingReply::accepted);
        auto item = listed(url(c.failing));
        ASSERT_TRUE(item.has_value());
        // With the name field left empty, the engine takes the name from the URL: "report.bin".
        EXPECT_EQ(item->file_name, c.saved);
        api::removeDownload(item->id, true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A second link whose probe answers fills only the fields the person left to the dialog.
TEST_F(AddDialogEngine, TypedNameAndFolderOutliveTheNextProbe) {
    server.serve_generated("/first.mp4", 2000, 6);
    server.serve_generated("/other.mkv", 3000, 7);
    // A typed folder distinct from the one the probe fills in, so the checks can tell them apart.
    const QString typedFolder = engineHome().downloads + QStringLiteral("/Mine");
    struct Case {
        const char* what;
        bool typeName;
        bool typeFolder;
    };
    const Case cases[] = {
        {"name and folder typed", true, true},
        {"only the name typed", true, false},
        {"only the folder typed", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddDialog* dialog = open({.url = QString::fromStdString(url("/first.mp4"))});
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
        ASSERT_EQ(dialog->nameField()->text(), QStringLiteral("first.mp4"));
        // Keeps the folder the first probe filled in, to compare with after the second probe.
        const QString probedFolder = dialog->folderField()->text();
        ASSERT_FALSE(probedFolder.isEmpty());
        if (c.typeName) {
            // Selecting all first makes the typed text replace the probe's name instead of adding
            // to it.
            dialog->nameField()->selectAll();
            QTest::keyClicks(dialog->nameField(), QStringLiteral("mine.mp4"));
        }
        if (c.typeFolder) {
            dialog->folderField()->selectAll();
            QTest::keyClicks(dialog->folderField(), typedFolder);
        }

        dialog->urlField()->setText(QString::fromStdString(url("/other.mkv")));
        // Waits for the second link's own result, since the first link's result is already there.
        ASSERT_TRUE(waitUntil([&] {
            return dialog->probeResult().has_value() &&
                   dialog->probeResult()->url == url("/other.mkv");
        }));
        // The second probe's name fills the field only when the person typed none.
        EXPECT_EQ(dialog->nameField()->text(),
                  c.typeName ? QStringLiteral("mine.mp4") : QStringLiteral("other.mkv"));
        EXPECT_EQ(dialog->folderField()->text(), c.typeFolder ? typedFolder : probedFolder);
        // What the fields show just before adding is what the engine must save.
        const QString shownName = dialog->nameField()->text();
        const QString shownFolder = dialog->folderField()->text();

        press(*dialog, "laterButton");
        ASSERT_EQ(replies.back(), IncomingReply::accepted);
        auto item = listed(url("/other.mkv"));
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(QString::fromStdString(item->file_name), shownName);
        EXPECT_EQ(QString::fromStdString(item->save_dir), shownFolder);
        api::removeDownload(item->id, true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(AddDialogEngine, FailedAddShowsTheFirstLineAndStaysOpen) {
    // A host the dialog's link check lets through but the engine's URL parser refuses: the
    // probe fails, the add is still offered, and the engine refuses it.
    const QString link = QStringLiteral("http://[v1.x]/x.zip");
    // The dialog's own check accepts this bracketed host, so the add is offered after the probe
    // fails.
    ASSERT_TRUE(looksLikeUrl(link));
    AddDialog* dialog = open({.url = link});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeError().has_value());
    dialog->nameField()->setText(QStringLiteral("kept.zip"));
    press(*dialog, "startButton");
    // A refused add sends no reply, and the dialog stays open.
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(dialog->addError().has_value());
    EXPECT_TRUE(dialog->addError()->startsWith(QStringLiteral("not a valid URL")))
        << dialog->addError()->toStdString();
    // Only the first line of the engine's error is shown.
    EXPECT_FALSE(dialog->addError()->contains(QLatin1Char('\n')));
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("addError"));
    EXPECT_TRUE(shown(*dialog, error));
    EXPECT_EQ(error->text(), *dialog->addError());
    // The typed name survives the refusal.
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("kept.zip"));
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_add_failed")));

    // The next attempt replaces the text; a successful one closes.
    dialog->urlField()->setText(QStringLiteral("https://127.0.0.1:1/fixed.zip"));
    // Waits until the dialog allows an add again after the link change.
    ASSERT_TRUE(waitUntil([&] { return dialog->canAdd(); }));
    press(*dialog, "laterButton");
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed("https://127.0.0.1:1/fixed.zip");
    ASSERT_TRUE(item.has_value());
    // The name typed before the failed add carries over to the successful one.
    EXPECT_EQ(item->file_name, "kept.zip");
    api::removeDownload(item->id, true);
}

// An add into a folder on a mount that stopped answering waits off the window's thread: the
// window answers meanwhile and says what it waits for, and once the mount answers the download
// is added there.
TEST_F(AddDialogEngine, AnAddIntoAFolderThatStoppedAnsweringLeavesTheWindowLive) {
    // An 8 << 20 byte (8 MiB) ext2 image mounted through FUSE.
    test::DiskImage disk(test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        // Machines that cannot mount the image skip this test, with the reason why.
        GTEST_SKIP() << disk.why();
    }
    std::filesystem::create_directories(disk / "films");
    const QString folder = QFile::decodeName((disk / "films").c_str());
    AddDialog* dialog = open({.url = QStringLiteral("https://127.0.0.1:1/stuck.zip")});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    // The folder is set while the mount still answers.
    dialog->folderField()->setText(folder);

    // From here the mount stops answering until answer() is called.
    test::StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    // A plain click, not press(), since press would wait for an add that cannot finish before the
    // mount answers.
    QTest::mouseClick(button(*dialog, "laterButton"), Qt::LeftButton);
    auto* notice = dialog->findChild<QLabel*>(QStringLiteral("addWait"));
    ASSERT_NE(notice, nullptr);
    // The checks below are recorded into locals and asserted only after answer(), so the mount is
    // released even when one of them fails.
    const bool told = waitUntil([&] { return shown(*dialog, notice); }, 5000);
    // A key press is answered while the add waits.
    QTest::keyClick(dialog->nameField(), Qt::Key_X);
    // The key press took effect while the add was still waiting.
    const bool answered = dialog->nameField()->text().endsWith(QLatin1Char('x'));
    const bool waited = dialog->adding();
    const QString noticeText = notice->text();
    // The other add button is disabled while one add is in flight.
    const bool oneAtATime = !button(*dialog, "startButton")->isEnabled();
    EXPECT_FALSE(mount.rescued()) << "the window waited for the stopped mount";
    mount.answer();
    EXPECT_TRUE(told);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(oneAtATime);
    // The notice names the folder it waits for.
    EXPECT_EQ(noticeText, QStringLiteral("Waiting for the folder %1 to answer…").arg(folder));

    // Once it answers, the add goes through and the dialog closes.
    QPointer<AddDialog> open(dialog);
    ASSERT_TRUE(waitUntil([&] { return !open || !open->adding(); }));
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed("https://127.0.0.1:1/stuck.zip");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(QString::fromStdString(item->save_dir), folder);
    api::removeDownload(item->id, false);
}

// A folder typed from the home folder is taken from there; one that is not a full path would
// land wherever the program was started, so the engine refuses it and the dialog says why.
TEST_F(AddDialogEngine, TypedFolderFromHomeIsExpandedAndARelativeOneRefused) {
    server.serve_generated("/typed-folder.bin", 1000, 5);
    AddDialog* dialog = open({.url = QString::fromStdString(url("/typed-folder.bin"))});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    // A relative folder is refused by the engine before anything is added.
    dialog->folderField()->setText(QStringLiteral("relative/dir"));
    press(*dialog, "laterButton");
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(dialog->addError().has_value());
    EXPECT_EQ(*dialog->addError(),
              QStringLiteral("the folder \"relative/dir\" is not a full path"));
    EXPECT_TRUE(shown(*dialog, dialog->findChild<QLabel*>(QStringLiteral("addError"))));
    EXPECT_FALSE(listed(url("/typed-folder.bin")).has_value());

    // The blanks are trimmed and the leading ~ is expanded to the home folder, giving home/saved.
    dialog->folderField()->setText(QStringLiteral(" ~/saved "));
    press(*dialog, "laterButton");
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    auto item = listed(url("/typed-folder.bin"));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(QString::fromStdString(item->save_dir), QDir::homePath() + QStringLiteral("/saved"));
    api::removeDownload(item->id, true);
}

TEST_F(AddDialogEngine, BrowserHeadersGoOnlyWithTheBrowsersLink) {
    server.serve_generated("/browser.zip", 4000, 9);
    server.serve_generated("/other.zip", 4000, 10);
    const QString link = QString::fromStdString(url("/browser.zip"));
    // The options carry the browser's suggested name, its headers, and the fact that the browser
    // could download this link itself.
    AddDialog* dialog =
        open({.url = link,
              .fileName = QStringLiteral("suggested.zip"),
              .headers = {{"Cookie", "session=1"}, {"Referer", "https://site.example/"}},
              .browserCanDownload = true});
    ASSERT_NE(dialog, nullptr);
    // The suggested name is in the field before the probe answers.
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("suggested.zip"));
    auto* notice = dialog->findChild<QWidget*>(QStringLiteral("browserNotice"));
    EXPECT_TRUE(shown(*dialog, notice));
    EXPECT_TRUE(shown(*dialog, button(*dialog, "useBrowserButton")));
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(server.wait_for_requests("/browser.zip", 1));
    // The probe of the browser's link carried both headers.
    EXPECT_EQ(server.requests_for("/browser.zip").front().header("Cookie"), "session=1");
    EXPECT_EQ(server.requests_for("/browser.zip").front().header("Referer"),
              "https://site.example/");

    // Another link: no browser headers, no browser button; back again: both return.
    dialog->urlField()->setText(QString::fromStdString(url("/other.zip")));
    EXPECT_FALSE(shown(*dialog, notice));
    EXPECT_FALSE(shown(*dialog, button(*dialog, "useBrowserButton")));
    // The browser's headers are dropped for a link that is not the browser's.
    EXPECT_TRUE(dialog->headers().empty());
    ASSERT_TRUE(waitUntil([&] { return dialog->probeResult().has_value(); }));
    // The other link's probe went out without the browser's cookie.
    EXPECT_FALSE(server.requests_for("/other.zip").front().header("Cookie").has_value());
    // The padded link is trimmed, so it matches the browser's link and the headers and button come
    // back.
    dialog->urlField()->setText(QStringLiteral(" ") + link);
    EXPECT_TRUE(shown(*dialog, notice));
    EXPECT_TRUE(shown(*dialog, button(*dialog, "useBrowserButton")));
    EXPECT_EQ(dialog->headers().size(), 2u);

    // Handing the download back to the browser answers use_browser and adds nothing.
    QTest::mouseClick(button(*dialog, "useBrowserButton"), Qt::LeftButton);
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::use_browser});
    EXPECT_FALSE(listed(link.toStdString()).has_value());
}

TEST_F(AddDialogEngine, DuplicateNoticeAndScheduledStart) {
    server.serve_generated("/again.zip", 3000, 4);
    // The dialog is built straight from a config, so no reply reaches `replies`; the test reads
    // reply() instead.
    AddDialogConfig config;
    config.initialUrl = QString::fromStdString(url("/again.zip"));
    DownloadItem old;
    old.id = 77;
    old.url = url("/again.zip");
    old.file_name = "again (1).zip";
    old.status = DownloadStatus::paused;
    // The items are searched for a download with the same URL, which gives the duplicate notice.
    config.items = {old};
    // 22 × 60 + 30 = 1350 minutes after midnight, shown as 22:30.
    config.scheduled = 22 * 60 + 30;
    AddDialog dialog(&window, config);
    dialog.show();
    auto* notice = dialog.findChild<QLabel*>(QStringLiteral("duplicateText"));
    ASSERT_TRUE(shown(dialog, notice));
    EXPECT_EQ(notice->text(), QStringLiteral("Already in your list as \"again (1).zip\" (paused). "
                                             "Adding it again saves a second copy."));
    QPushButton* later = button(dialog, "laterButton");
    EXPECT_EQ(later->text(), QStringLiteral("Download at 22:30"));
    EXPECT_EQ(later->toolTip(), QStringLiteral("The scheduler starts it at 22:30"));
    ASSERT_TRUE(waitUntil([&] { return !dialog.probing(); }));
    dialog.grab().save(screenshotPath(QStringLiteral("add_dialog_duplicate")));

    press(dialog, "laterButton");
    EXPECT_EQ(dialog.reply(), IncomingReply::accepted);
    auto item = listed(url("/again.zip"));
    ASSERT_TRUE(item.has_value());
    // With a schedule set, "Download later" adds the item as scheduled rather than paused.
    EXPECT_EQ(item->status, DownloadStatus::scheduled);
    api::removeDownload(item->id, true);
}

TEST_F(AddDialogEngine, VideoSiteWithoutToolsOffersTheInstall) {
    AddDialog* dialog =
        open({.url = QStringLiteral("https://www.youtube.com/watch?v=abcdefghijk")});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeResult().has_value());
    // A video site link whose tools are not installed reports needs_tools.
    ASSERT_TRUE(dialog->probeResult()->needs_tools);
    EXPECT_TRUE(shown(*dialog, dialog->findChild<QWidget*>(QStringLiteral("toolsCard"))));
    EXPECT_TRUE(shown(*dialog, button(*dialog, "installToolsButton")));
    // While the tools are missing, the name field and chips are hidden and neither add button can
    // be used.
    EXPECT_FALSE(shown(*dialog, dialog->nameField()));
    EXPECT_FALSE(shown(*dialog, dialog->findChild<QWidget*>(QStringLiteral("infoChips"))));
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());
    EXPECT_FALSE(button(*dialog, "laterButton")->isEnabled());
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_tools")));
}

TEST_F(AddDialogEngine, FailedToolsInstallIsShownAndOfferedAgain) {
    // A proxy nobody serves keeps the installer's downloads on this machine and makes them fail.
    Settings settings = api::getSettings().value_or(Settings{});
    // The settings are kept to restore at the end, since the proxy change outlasts the test.
    const Settings before = settings;
    settings.proxy = "http://127.0.0.1:1";
    ASSERT_TRUE(api::updateSettings(settings).has_value());
    AddDialog* dialog =
        open({.url = QStringLiteral("https://www.youtube.com/watch?v=abcdefghijk")});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeResult() && dialog->probeResult()->needs_tools);

    QTest::mouseClick(button(*dialog, "installToolsButton"), Qt::LeftButton);
    // Flushes deferred deletes so the replaced install button is gone before it is looked up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* progress = dialog->findChild<QLabel*>(QStringLiteral("toolsProgress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->text(), QStringLiteral("Starting…"));
    // The install button is removed while the install runs.
    EXPECT_EQ(button(*dialog, "installToolsButton"), nullptr);
    // Up to 30 seconds for the install to fail through the proxy.
    ASSERT_TRUE(waitUntil(
        [&] { return dialog->findChild<QLabel*>(QStringLiteral("toolsError")) != nullptr; },
        30000));
    // Lets the queued show of the new error label run before it is read.
    QCoreApplication::processEvents();
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("toolsError"));
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("Install failed: ")));
    // "Install failed: " is 16 characters, so a longer text carries a reason.
    EXPECT_GT(error->text().size(), 16);
    // The install is offered again, and Start stays disabled.
    EXPECT_TRUE(shown(*dialog, button(*dialog, "installToolsButton")));
    EXPECT_FALSE(button(*dialog, "startButton")->isEnabled());
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_tools_failed")));
    dialog->reject();
    ASSERT_TRUE(api::updateSettings(before).has_value());
}

TEST_F(AddDialogEngine, HlsVariantsOfferAChoiceAndProbeTheChosenOne) {
    // Three segments of 4 + 4 + 2 seconds. The short playlist has a single segment, so its chips
    // differ from this one's.
    const std::string media =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\nseg1.ts\n"
        "#EXTINF:2.0,\nseg2.ts\n#EXT-X-ENDLIST\n";
    const std::string shortMedia =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nseg0.ts\n#EXT-X-ENDLIST\n";
    // The high and low variants share one playlist, and mid uses the short one.
    server.serve_body("/hls/high.m3u8", media, "application/vnd.apple.mpegurl");
    server.serve_body("/hls/mid.m3u8", shortMedia, "application/vnd.apple.mpegurl");
    server.serve_body("/hls/low.m3u8", media, "application/vnd.apple.mpegurl");
    // The segment names in the playlists resolve against the /hls/ folder.
    for (const char* segment : {"/hls/seg0.ts", "/hls/seg1.ts", "/hls/seg2.ts"}) {
        server.serve_generated(segment, 1000, 1);
    }
    // A master playlist with three variants, listed from the highest bandwidth down.
    server.serve_body("/hls/master.m3u8",
                      "#EXTM3U\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\nhigh.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720\nmid.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\nlow.m3u8\n",
                      "application/vnd.apple.mpegurl");
    AddDialog* dialog = open({.url = QString::fromStdString(url("/hls/master.m3u8"))});
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    ASSERT_TRUE(dialog->probeResult().has_value()) << dialog->probeError()->toStdString();
    ASSERT_EQ(dialog->probeResult()->kind, DownloadKind::hls);
    ASSERT_EQ(dialog->probeResult()->variants.size(), 3u);
    auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("qualityCombo"));
    ASSERT_TRUE(shown(*dialog, combo));
    EXPECT_EQ(combo->count(), 3);
    // The first listed variant is chosen at the start and matches quality().
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(dialog->quality(), dialog->probeResult()->variants[0]);
    const QStringList mainChips = chipTexts(*dialog);
    dialog->grab().save(screenshotPath(QStringLiteral("add_dialog_hls")));

    combo->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, so the test emits it as a person's choice would.
    emit combo->activated(1);
    ASSERT_TRUE(waitUntil([&] { return dialog->qualityResult().has_value(); }));
    EXPECT_NE(chipTexts(*dialog), mainChips);
    // The mid playlist has one segment, hence "1 parts".
    EXPECT_TRUE(chipTexts(*dialog).contains(QStringLiteral("HLS stream · 1 parts")));

    // Back to the first: nothing probed, the main result's chips again.
    const auto probes = server.request_count("/hls/high.m3u8");
    emit combo->activated(0);
    EXPECT_FALSE(dialog->qualityResult().has_value());
    EXPECT_EQ(chipTexts(*dialog), mainChips);
    settle(200);
    // After 200 ms the count is unchanged, so choosing the first variant again sent no request.
    EXPECT_EQ(server.request_count("/hls/high.m3u8"), probes);

    emit combo->activated(1);
    const auto chosen = dialog->quality();
    press(*dialog, "laterButton");
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::accepted});
    // Looks the item up by the chosen variant's URL, falling back to the mid playlist's URL.
    auto item = listed(chosen ? chosen->url : url("/hls/mid.m3u8"));
    if (!item) {
        item = listed(url("/hls/mid.m3u8"));
    }
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->kind, DownloadKind::hls);
    api::removeDownload(item->id, true);
}

TEST_F(AddDialogEngine, EscapeAndCancelAnswerCancelledOnce) {
    AddDialog* dialog = open({.url = QStringLiteral("https://127.0.0.1:1/a.zip")});
    ASSERT_NE(dialog, nullptr);
    // Escape rejects the dialog and answers cancelled at once.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(replies, std::vector<IncomingReply>{IncomingReply::cancelled});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Once deferred deletes run, the dialog is gone from the window.
    EXPECT_EQ(window.findChild<AddDialog*>(), nullptr);
    settle(300);  // the probe's late reply finds no dialog
    EXPECT_EQ(replies.size(), 1u);

    dialog = open({.url = QString()});
    QTest::mouseClick(button(*dialog, "cancelButton"), Qt::LeftButton);
    // Cancel on a dialog opened with no link answers once more.
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies.back(), IncomingReply::cancelled);

    // Through the navigator's shape: a gone context answers at once, unshown; nobody was asked,
    // so the browser keeps the download.
    std::optional<IncomingReply> answered;
    showAddDialogFor(nullptr, nullptr, AddDialogRequest{QStringLiteral("https://x.test/a")},
                     [&](IncomingReply reply) { answered = reply; });
    // The answer is already there when the call returns.
    EXPECT_EQ(answered, IncomingReply::use_browser);
}

TEST_F(AddDialogEngine, BrowseFillsTheFolder) {
    // An unserved path, so the probe fails and the folder field stays editable.
    AddDialog* dialog = open({.url = QString::fromStdString(url("/nothing-here.zip"))});
    ASSERT_TRUE(waitUntil([&] { return !dialog->probing(); }));
    QTemporaryDir folders;
    const QString start = folders.filePath(QStringLiteral("start"));
    const QString picked = folders.filePath(QStringLiteral("picked"));
    ASSERT_TRUE(QDir().mkpath(start) && QDir().mkpath(picked));
    // The padded folder is trimmed before the picker opens on it.
    dialog->folderField()->setText(QStringLiteral(" ") + start + QStringLiteral(" "));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("browseButton")),
                      Qt::LeftButton);
    // The picker is open over the dialog, which is still up.
    auto* picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    // The picker opens on the folder from the field.
    EXPECT_EQ(picker->directory(), start);
    EXPECT_TRUE(dialog->isVisible());
    // Confirming with "Save here" on the picked folder writes it into the field.
    ASSERT_TRUE(test_support::confirmFolderPicker(picker, QStringLiteral("Save here"), picked));
    EXPECT_EQ(dialog->folderField()->text(), picked);

    // Cancelling the picker leaves the field as it was.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("browseButton")),
                      Qt::LeftButton);
    picker = test_support::visibleWindow<FolderPicker>();
    ASSERT_NE(picker, nullptr);
    // The second picker opens on the folder picked before.
    EXPECT_EQ(picker->directory(), picked);
    picker->reject();
    // Rejecting the picker leaves the field as it was.
    EXPECT_EQ(dialog->folderField()->text(), picked);
}

}  // namespace
}  // namespace quillmar::ui
