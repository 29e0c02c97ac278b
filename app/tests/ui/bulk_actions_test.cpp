// Actions on many downloads at once, through the controller and the real engine library on a
// real database: the names a batch of same-named links receives, and a pause of running and
// queued downloads that starts none of them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/src/controller/controller_types.hpp"
#include "app/tests/ui/engine_test_home.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::ui {
namespace {

using testing::engineHome;
using testing::StartedController;
using testing::waitUntil;

// The downloads in `folder`, by id.
std::map<std::int64_t, DownloadItem> downloadsIn(const QString& folder) {
    std::map<std::int64_t, DownloadItem> found;
    auto list = api::listDownloads();
    EXPECT_TRUE(list.has_value());
    if (list) {
        for (const DownloadItem& item : *list) {
            if (qstr(item.save_dir) == folder) {
                found.emplace(item.id, item);
            }
        }
    }
    return found;
}

// The name the engine gives a new download of `wanted` in `folder`, by the rule the person
// knows: the first of "report.pdf", "report (1).pdf", ... that no unfinished download there
// holds (in any letter case) and no file there has.
std::string freeName(const std::map<std::int64_t, DownloadItem>& listed, const QString& folder,
                     const std::string& wanted) {
    std::set<std::string> held;
    for (const auto& [id, item] : listed) {
        if (item.status != DownloadStatus::completed) {
            held.insert(QString::fromStdString(item.file_name).toLower().toStdString());
        }
    }
    const auto dot = wanted.rfind('.');
    const std::string stem = wanted.substr(0, dot);
    const std::string extension = wanted.substr(dot);
    std::string candidate = wanted;
    for (int n = 1;; ++n) {
        const bool taken =
            held.contains(QString::fromStdString(candidate).toLower().toStdString()) ||
            QFile::exists(QDir(folder).filePath(QString::fromStdString(candidate)));
        if (!taken) {
            return candidate;
        }
        candidate = stem + " (" + std::to_string(n) + ")" + extension;
    }
}

QString freshFolder(const QString& name) {
    const QString folder = QDir(engineHome().downloads).filePath(name);
    QDir().mkpath(folder);
    return folder;
}

class UiBulkActions : public StartedController {};

TEST_F(UiBulkActions, SameNamedLinksReceiveTheNamesTheyAlwaysDid) {
    const QString folder = freshFolder(QStringLiteral("names"));
    // Already there: a file on disk and an unfinished download under another letter case.
    QFile onDisk(QDir(folder).filePath(QStringLiteral("report (5).pdf")));
    ASSERT_TRUE(onDisk.open(QIODevice::WriteOnly));
    onDisk.close();
    ASSERT_EQ(
        testing::awaited(controller.addMany(
            {QStringLiteral("http://127.0.0.1:9/a/REPORT%20(7).PDF")}, StartMode::paused, folder)),
        1);
    ASSERT_EQ(downloadsIn(folder).begin()->second.file_name, "REPORT (7).PDF");

    constexpr int kLinks = 1000;
    QStringList links;
    for (int n = 0; n < kLinks; ++n) {
        links.append(QStringLiteral("http://127.0.0.1:9/reports/report.pdf"));
    }
    EXPECT_EQ(testing::awaited(controller.addMany(links, StartMode::paused, folder)), kLinks);
    EXPECT_TRUE(messages.empty());

    // In id order: report.pdf, (1) ... (4), (6), (8) ... (1001).
    auto listed = downloadsIn(folder);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kLinks + 1));
    std::vector<std::string> names;
    for (const auto& [id, item] : listed) {
        names.push_back(item.file_name);
    }
    std::vector<std::string> expected{"REPORT (7).PDF", "report.pdf"};
    for (int n = 1; static_cast<int>(expected.size()) < kLinks + 1; ++n) {
        if (n != 5 && n != 7) {
            expected.push_back("report (" + std::to_string(n) + ").pdf");
        }
    }
    EXPECT_EQ(names, expected);

    // Names that leave the list, or change, are free again; the others stay held.
    const auto third = std::next(listed.begin(), 3)->second;   // report (2).pdf
    const auto fourth = std::next(listed.begin(), 4)->second;  // report (3).pdf
    auto removed = controller.removeMany({third}, false);
    ASSERT_TRUE(waitUntil([&] { return removed.isFinished(); }));
    auto renamed = controller.rename(fourth, QStringLiteral("renamed.pdf"));
    ASSERT_TRUE(waitUntil([&] { return renamed.isFinished(); }));
    ASSERT_TRUE(renamed.result());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        listed = downloadsIn(folder);
        const std::string wanted = freeName(listed, folder, "report.pdf");
        ASSERT_EQ(
            testing::awaited(controller.addMany({QStringLiteral("http://127.0.0.1:9/x/report.pdf")},
                                                StartMode::paused, folder)),
            1);
        EXPECT_EQ(std::prev(downloadsIn(folder).end())->second.file_name, wanted);
    }
    EXPECT_EQ(std::prev(downloadsIn(folder).end())->second.file_name, "report (1002).pdf");
}

TEST_F(UiBulkActions, PausingRunningAndQueuedDownloadsStartsNone) {
    test::TestServer server;
    server.serve_generated("/slow", 64 * 1024 * 1024, 5);
    server.add_fault("/slow", {.throttle_bytes_per_second = 64 * 1024});
    const Settings before = controller.settings();
    ASSERT_FALSE(controller.updateSettings(copyWith(before, {.maxParallel = 2})).has_value());

    const QString folder = freshFolder(QStringLiteral("pause"));
    constexpr int kLinks = 150;
    QStringList links;
    for (int n = 0; n < kLinks; ++n) {
        links.append(QString::fromStdString(server.url("/slow?n=" + std::to_string(n))));
    }
    ASSERT_EQ(testing::awaited(controller.addMany(links, StartMode::now, folder)), kLinks);
    ASSERT_TRUE(server.wait_for_requests("/slow", 2));
    ASSERT_TRUE(waitUntil([&] {
        int running = 0;
        for (const auto& [id, item] : downloadsIn(folder)) {
            running += item.status == DownloadStatus::downloading ? 1 : 0;
        }
        return running == 2;
    }));
    // A row says downloading before its first request reaches the server, and one download
    // asks more than once, so the two are known by the queries that arrived.
    std::set<std::string> started;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& request : server.requests_for("/slow")) {
            started.insert(request.query);
        }
        return started.size() >= 2;
    }));
    ASSERT_EQ(started.size(), 2u);

    // The controller knows them all from the engine's list.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(controller.items().begin(), controller.items().end(),
                             [&](const DownloadItem& item) {
                                 return qstr(item.save_dir) == folder;
                             }) == kLinks;
    }));
    controller.selectAllVisible();
    controller.pauseSelected();
    ASSERT_TRUE(waitUntil([&] {
        const auto listed = downloadsIn(folder);
        return std::all_of(listed.begin(), listed.end(), [](const auto& entry) {
            return entry.second.status == DownloadStatus::paused;
        });
    }));
    testing::settle(300);

    // No download beyond the two that ran reached the server, nor got a file.
    std::set<std::string> reached;
    for (const auto& request : server.requests_for("/slow")) {
        reached.insert(request.query);
    }
    EXPECT_EQ(reached, started);
    const QStringList files = QDir(folder).entryList(QDir::Files);
    EXPECT_LE(files.size(), 4) << files.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(messages.empty());
    controller.updateSettings(before);
}

}  // namespace
}  // namespace quillmar::ui
