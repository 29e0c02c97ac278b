#pragma once
// The screen a test program runs on: the offscreen platform with one screen of the given size
// in device pixels and a scale factor, chosen before the tests' main makes the application.
// One file of the program defines an OffscreenScreen at namespace scope; its configuration file
// goes to the test's build folder.

#include <QtGlobal>

#include <fstream>
#include <string>

namespace quillmar::ui::testing {

struct OffscreenScreen {
    OffscreenScreen(const char* name, int width, int height, const char* scale) {
        const std::string config = std::string(QUILLMAR_TEST_WORK_DIR) + "/" + name + ".json";
        std::ofstream(config, std::ios::trunc)
            << R"({"screens": [{"name": ")" << name << R"(", "x": 0, "y": 0, "width": )" << width
            << R"(, "height": )" << height << R"(, "logicalDpi": 96, "dpr": 1}]})" << '\n';
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str());
        qputenv("QT_SCALE_FACTOR", scale);
    }
};

}  // namespace quillmar::ui::testing
