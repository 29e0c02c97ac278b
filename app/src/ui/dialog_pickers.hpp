#pragma once
// The pickers the dialogs open: a folder, one file, a time of day. Each goes through a
// replaceable function, so that tests answer them instead of a person (a native picker would
// block an offscreen test). The defaults are Qt's own dialogs (not the platform's native ones,
// which cannot show our confirm-button texts). UI thread only.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillmar::ui {

// Starts in `startFolder` when it is not empty; the confirm button reads `acceptText`.
using FolderPicker = std::function<std::optional<QString>(
    QWidget* parent, const QString& acceptText, const QString& startFolder)>;
// One existing file; `filter` is a Qt name filter such as "ffmpeg (ffmpeg ffmpeg.exe)".
using FilePicker = std::function<std::optional<QString>(
    QWidget* parent, const QString& acceptText, const QString& startPath, const QString& filter)>;
// A 24-hour time picker: the minute of the day in, the picked minute of the day out.
using TimePicker = std::function<std::optional<int>(QWidget* parent, int minuteOfDay)>;

std::optional<QString> pickFolder(QWidget* parent, const QString& acceptText,
                                  const QString& startFolder);
std::optional<QString> pickFile(QWidget* parent, const QString& acceptText,
                                const QString& startPath, const QString& filter);
std::optional<int> pickTime(QWidget* parent, int minuteOfDay);

// Replace a picker (an empty function restores Qt's); each returns the previous one.
FolderPicker setFolderPicker(FolderPicker picker);
FilePicker setFilePicker(FilePicker picker);
TimePicker setTimePicker(TimePicker picker);

}  // namespace quillmar::ui
