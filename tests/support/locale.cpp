#include "tests/support/locale.hpp"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillmar::test {

namespace {

constexpr const char* kName = "tr_TR.UTF-8";

bool switch_to_turkish() {
    return std::setlocale(LC_ALL, kName) != nullptr;
}

}  // namespace

TurkishLocale::TurkishLocale() {
    if (switch_to_turkish()) {
        active_ = true;
        return;
    }
    const auto folder = std::filesystem::temp_directory_path() / "quillmar-test-locales";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::exists(folder / kName)) {
        // Built aside and moved in whole: test programs running at once may race here.
        const auto aside = folder / ("build-" + std::to_string(::getpid()));
        std::filesystem::create_directories(aside, ec);
        const std::string command =
            "localedef -i tr_TR -f UTF-8 '" + (aside / kName).string() + "' >/dev/null 2>&1";
        // Its exit status also reports warnings; what counts is the locale it wrote.
        (void)std::system(command.c_str());
        std::filesystem::rename(aside / kName, folder / kName, ec);
        std::filesystem::remove_all(aside, ec);
        if (!std::filesystem::exists(folder / kName)) {
            problem_ = "localedef could not build tr_TR.UTF-8 (Debian package locales)";
            return;
        }
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    active_ = switch_to_turkish();
    if (!active_) {
        problem_ = "tr_TR.UTF-8 was built but cannot be used";
    }
}

TurkishLocale::~TurkishLocale() {
    std::setlocale(LC_ALL, "C");
}

}  // namespace quillmar::test
