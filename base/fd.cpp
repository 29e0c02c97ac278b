#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

void Fd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

int Fd::close() noexcept {
    const int old = std::exchange(fd_, -1);
    // Linux frees the descriptor even when close fails, so it is never retried.
    if (old >= 0 && ::close(old) != 0)
        return errno;
    return 0;
}

}  // namespace quillmar::base
