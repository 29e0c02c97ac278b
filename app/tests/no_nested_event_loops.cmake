# Fails when a source under app/src opens a dialog, menu or picker with a nested event loop: an
# exec() call, or one of Qt's static convenience dialogs that runs one. While such a loop runs,
# the events it delivers may delete the widget that opened it (a menu deletes itself when it
# hides) and the code after exec() then works on freed memory. The UI opens every dialog with
# open() and a callback instead.
#
# Run as: cmake -DSOURCE_DIR=<app/src> -P no_nested_event_loops.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scan_sources.cmake)

set(patterns
  "(\\.|->|::)exec\\("
  "QEventLoop"
  "QFileDialog::get[A-Za-z]*\\("
  "QMessageBox::(information|question|warning|critical|about|aboutQt)\\("
  "QInputDialog::get[A-Za-z]*\\("
  "QColorDialog::getColor\\("
  "QFontDialog::getFont\\(")

file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.h")
if(NOT sources)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
scan_sources(found ROOT "${SOURCE_DIR}" SOURCES ${sources} PATTERNS ${patterns})
if(found)
  message(FATAL_ERROR
    "These lines open a nested event loop; open the dialog with open() and a callback:\n${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources checked, no nested event loop")
