// The browser host's message framing, reading any byte stream from a real file descriptor: the
// reader must give exactly the frames the bytes hold (checked against a plain walk over them),
// and what it gives, framed again, must be the bytes it read. Any input taken as a body must
// come back whole through frame() and the reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "host/framing.hpp"

namespace {

using quillmar::fuzz::check;
using namespace quillmar::host;

// A file descriptor holding `bytes` from its start; -1 when memory for it cannot be had.
int file_of(std::string_view bytes) {
    const int fd = ::memfd_create("host-framing-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// What reading a stream gives, frame by frame: a body, the end, or a fault's text.
struct End {};
using Step = std::variant<std::string, End, Fatal>;

// The frames of `bytes` as the framing defines them, without the reader: a 4-byte
// little-endian length, then that many bytes; a cut length is the end, a cut body a fault.
std::vector<Step> expected_steps(std::string_view bytes) {
    std::vector<Step> steps;
    for (;;) {
        if (bytes.size() < 4) {
            steps.emplace_back(End{});
            return steps;
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = length << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        }
        bytes.remove_prefix(4);
        if (length > max_message_size) {
            steps.emplace_back(Fatal{"message too large"});
            return steps;
        }
        if (bytes.size() < length) {
            steps.emplace_back(Fatal{"failed to fill whole buffer"});
            return steps;
        }
        steps.emplace_back(std::string(bytes.substr(0, length)));
        bytes.remove_prefix(length);
    }
}

std::optional<std::vector<Step>> read_steps(std::string_view bytes) {
    const int fd = file_of(bytes);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<Step> steps;
    MessageReader reader(fd);
    for (;;) {
        auto message = reader.read_message();
        if (!message) {
            steps.emplace_back(message.error());
            break;
        }
        if (!*message) {
            steps.emplace_back(End{});
            break;
        }
        steps.emplace_back(std::move(**message));
    }
    ::close(fd);
    return steps;
}

bool same(const Step& a, const Step& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* body = std::get_if<std::string>(&a)) {
        return *body == std::get<std::string>(b);
    }
    if (const auto* fatal = std::get_if<Fatal>(&a)) {
        return fatal->description == std::get<Fatal>(b).description;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto read = read_steps(bytes);
    if (!read) {
        return 0;
    }
    const std::vector<Step> expected = expected_steps(bytes);
    check(read->size() == expected.size(), "the reader stops where the frames do");
    std::string framed_again;
    for (std::size_t i = 0; i < read->size() && i < expected.size(); ++i) {
        check(same((*read)[i], expected[i]), "each frame is read as the bytes hold it");
        if (const auto* body = std::get_if<std::string>(&(*read)[i])) {
            framed_again += frame(*body);
        }
    }
    check(framed_again.size() <= bytes.size() && bytes.starts_with(framed_again),
          "the frames read, framed again, are the bytes they came from");

    // The input as one body: framed, then read, it comes back whole, and nothing follows it.
    if (bytes.size() <= max_message_size) {
        const auto round = read_steps(frame(bytes));
        check(round.has_value() && round->size() == 2 &&
                  same((*round)[0], Step(std::string(bytes))) && same((*round)[1], Step(End{})),
              "a framed body reads back as itself");
    }
    return 0;
}
