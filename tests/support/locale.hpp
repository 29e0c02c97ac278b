#pragma once
// The process locale for tests of locale-independent code. Under a Turkish locale the <cctype>
// case functions leave 'I' and 'i' as they are (their Turkish partners are not single bytes),
// so code that maps case with them breaks there.
// Thread affinity: the test's main thread, while no other thread reads the locale.

#include <string>

namespace quillmar::test {

// Switches LC_ALL to tr_TR.UTF-8 for its lifetime and back to "C" afterwards. When the system
// has not generated that locale, it is built with localedef into a folder of its own under the
// temporary folder and found through LOCPATH.
class TurkishLocale {
  public:
    TurkishLocale();
    ~TurkishLocale();
    TurkishLocale(const TurkishLocale&) = delete;
    TurkishLocale& operator=(const TurkishLocale&) = delete;

    bool active() const { return active_; }
    // Why it is not active (for a skip message).
    const std::string& problem() const { return problem_; }

  private:
    bool active_ = false;
    std::string problem_;
};

}  // namespace quillmar::test
