#pragma once
// The pickers the dialogs open: a folder, one file, a time of day. Each opens at once, without a
// nested event loop (the caller's widget, or a menu that opened it, may go away while the picker
// is up), and hands the picked value to a callback once the person confirms; cancelling calls
// nothing. None is the platform's native one, which cannot show our confirm-button texts: the
// file picker is Qt's own dialog, the folder picker our FolderPicker, which opens at once over a
// folder of many files. Each deletes itself when it closes, and so does it with its parent.
// UI thread only.

#include <QString>

#include <functional>

class QDialog;
class QFileDialog;
class QWidget;

namespace quillmar::ui {

class FolderPicker;

// Starts in `startFolder` when it is not empty; the confirm button reads `acceptText`.
FolderPicker* openFolderPicker(QWidget* parent, const QString& acceptText,
                               const QString& startFolder,
                               std::function<void(const QString& folder)> picked);
// One existing file; `filter` is a Qt name filter such as "ffmpeg (ffmpeg ffmpeg.exe)".
QFileDialog* openFilePicker(QWidget* parent, const QString& acceptText, const QString& startPath,
                            const QString& filter, std::function<void(const QString& file)> picked);
// A 24-hour time picker (title "Select time", its field named "timeField"): the minute of the day
// in, the picked minute of the day out.
QDialog* openTimePicker(QWidget* parent, int minuteOfDay,
                        std::function<void(int minuteOfDay)> picked);

}  // namespace quillmar::ui
