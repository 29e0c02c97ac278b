#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::platform {
namespace {

TEST(StartupEntryText, ProgramPathIsQuotedForTheExecLine) {
    struct Case {
        std::string program;
        std::string exec;
    };
    const std::vector<Case> cases = {
        {"/opt/quillmar/quillmar", R"(Exec="/opt/quillmar/quillmar" --tray)"},
        {"/home/a b/quillmar", R"(Exec="/home/a b/quillmar" --tray)"},
        {"/x/$HOME/`q`/\"p\"", R"(Exec="/x/\\$HOME/\\`q\\`/\\"p\\"" --tray)"},
        {"/x/back\\slash", R"(Exec="/x/back\\\\slash" --tray)"},
        {"/x/100%/q", R"(Exec="/x/100%%/q" --tray)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_NE(startup_entry_text(c.program).find("\n" + c.exec + "\n"), std::string::npos)
            << startup_entry_text(c.program);
    }
}

}  // namespace
}  // namespace quillmar::platform
