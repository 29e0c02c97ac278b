#pragma once
// The screen a test program runs on: the offscreen platform with one screen of the given size
// in device pixels and a scale factor, chosen before the tests' main makes the application.
// One file of the program defines an OffscreenScreen at namespace scope; its configuration file
// goes to the test's build folder.

#include <QtGlobal>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quillmar::ui::testing {

struct OffscreenScreen {
    OffscreenScreen(const char* name, int width, int height, const char* scale) {
        const std::string config = std::string(QUILLMAR_TEST_WORK_DIR) + "/" + name + ".json";
        // The tests of one program run as parallel processes that all read this file: each
        // writes its own copy and renames it into place, so no reader sees a half-written one.
        const std::string written = config + "." + std::to_string(::getpid());
        std::ofstream(written, std::ios::trunc)
            << R"({"screens": [{"name": ")" << name << R"(", "x": 0, "y": 0, "width": )" << width
            << R"(, "height": )" << height << R"(, "logicalDpi": 96, "dpr": 1}]})" << '\n';
        std::rename(written.c_str(), config.c_str());
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str());
        qputenv("QT_SCALE_FACTOR", scale);
    }
};

}  // namespace quillmar::ui::testing
