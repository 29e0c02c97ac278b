#pragma once
// An owned file descriptor: closed when the owner goes away, unless released first.
// Thread affinity: one owner at a time; the descriptor itself may be used from any thread.

#include <utility>

namespace quillmar::base {

class Fd {
  public:
    Fd() = default;
    // Takes ownership of `fd`; a negative value means none.
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Closes the descriptor held (ignoring close's result) and owns `fd` instead.
    void reset(int fd = -1) noexcept;
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor now and reports close's errno (0 when it succeeded or none was held):
    // on some file systems a failed write shows up only here.
    int close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace quillmar::base
