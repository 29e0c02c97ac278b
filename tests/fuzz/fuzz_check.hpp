#pragma once
// A property the harness asserts on every input. A broken one aborts, in every build type (unlike
// assert): libFuzzer keeps the input as a finding, and the corpus replay of the test build fails.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace quillmar::fuzz {

inline void check(bool holds, const char* what,
                  std::source_location where = std::source_location::current()) {
    if (!holds) {
        std::fprintf(stderr, "%s:%u: property broken: %s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), what);
        std::abort();
    }
}

}  // namespace quillmar::fuzz
