#pragma once
// Downloads for the layout tests: a file from one made-up site, saved to one folder, added an
// hour ago.

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/api/records.hpp"

namespace quillmar::ui::test_support {

inline DownloadItem sampleDownload(std::int64_t id, const char* name, DownloadStatus status,
                                   Category category,
                                   std::optional<std::int64_t> total = std::nullopt,
                                   std::int64_t downloaded = 0) {
    DownloadItem i;
    i.id = id;
    i.file_name = name;
    i.url = std::string("https://downloads.example.com/files/") + name;
    i.save_dir = "/home/me/Downloads";
    i.status = status;
    i.category = category;
    i.total = total;
    i.downloaded = downloaded;
    i.added_at = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    i.resumable = true;
    return i;
}

}  // namespace quillmar::ui::test_support
