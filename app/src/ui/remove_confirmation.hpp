#pragma once
// The one way the screens remove downloads: ask (with the choice to delete the files too), then
// remove each through the controller, which shows a refusal and goes on with the rest.
// UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

#include "app/src/api/records.hpp"

class QMessageBox;

namespace quillmar::ui {

class DownloadsController;

// `Remove "name.zip"?` for one download, "Remove 3 downloads?" for several.
QString removeTitle(const std::vector<DownloadItem>& items);

// Opens the modal confirmation over `context` and returns at once; the removal runs when the
// person confirms. An empty list opens nothing and returns null. The returned box (deleted when
// it closes) lets a caller or a test watch or answer it.
QMessageBox* confirmRemove(QWidget* context, DownloadsController& controller,
                           std::vector<DownloadItem> items);

}  // namespace quillmar::ui
