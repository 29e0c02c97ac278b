/*
 * Tests connect_local_socket and peer_is_same_user against Unix stream sockets bound in a fresh
 * temporary folder. listen_at makes a listening socket at a path. Tests then connect to it, to a
 * socket file nobody listens on, to a plain file and to missing paths, and compare the errno of
 * each failure. Peer checks run on both ends of a connection, on a pipe, and with a forked child
 * that has switched to another user before connecting.
 */
#include "platform/local_socket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

class LocalSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern string becomes the new
        // folder's name.
        std::string pattern = (fs::temp_directory_path() / "qm-socket-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Reachable by another user for the peer test; the socket files are 0777 by default.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A listening socket bound at `path`; the caller closes it.
    static int listen_at(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strcpy assumes the path fits in sun_path. listen_at is given only short paths; the
        // overlong path goes to connect alone.
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::chmod(path.c_str(), 0777);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }

    fs::path dir_;
};

TEST_F(LocalSocketTest, ConnectErrorsTellWhatIsAtThePath) {
    const fs::path stale = dir_ / "stale.sock";
    ::close(listen_at(stale));  // the file stays, nobody listens
    const fs::path plain = dir_ / "plain";
    std::ofstream(plain) << "x";
    struct Case {
        const char* name;
        fs::path path;
        int error;
    };
    // Expected errno for each case: a missing file or folder gives ENOENT, and a socket file with
    // no listener or a regular file gives ECONNREFUSED. A 120-character name, which with the
    // folder prefix is longer than sun_path holds, gives ENAMETOOLONG.
    const Case cases[] = {
        {"nothing there", dir_ / "missing.sock", ENOENT},
        {"folder missing", dir_ / "no-folder" / "x.sock", ENOENT},
        {"server ended", stale, ECONNREFUSED},
        {"not a socket", plain, ECONNREFUSED},
        {"path too long", dir_ / std::string(120, 'n'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        const auto socket = connect_local_socket(c.path);
        ASSERT_FALSE(socket.has_value()) << c.name;
        // strerror in the message shows the name of the errno that was actually returned.
        EXPECT_EQ(socket.error(), c.error) << c.name << ": " << std::strerror(socket.error());
    }
}

TEST_F(LocalSocketTest, ConnectsToALiveServerOfTheSameUser) {
    const fs::path path = dir_ / "live.sock";
    const int listener = listen_at(path);
    {
        auto socket = connect_local_socket(path);
        ASSERT_TRUE(socket.has_value()) << std::strerror(socket.error());
        // The check runs from both ends: the client sees the listener's owner as itself, and after
        // accept the server sees the client the same way.
        EXPECT_EQ(peer_is_same_user(socket->get()), true);
        // The returned socket has close-on-exec set, so programs this process starts later do not
        // get the connection.
        EXPECT_NE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, 0);
        // The connect finished against the backlog, so accept finds the client already waiting.
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(peer_is_same_user(accepted), true);
        ::close(accepted);
    }
    ::close(listener);
}

TEST_F(LocalSocketTest, PeerCheckOfANonSocketIsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe has no peer, so the check gives ENOTSOCK as an error rather than an answer of false.
    const auto same = peer_is_same_user(fds[0]);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error(), ENOTSOCK);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A client of another user (a child that drops to "nobody") is seen as such by the server, and
// the client sees the server as another user's.
TEST_F(LocalSocketTest, PeerOfAnotherUserIsNotTheSameUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const fs::path path = dir_ / "shared.sock";
    const int listener = listen_at(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped first, since after setuid the process may no longer change its
        // group. Exit codes 10, 11 and 12 name the failing step.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        auto socket = connect_local_socket(path);
        if (!socket) {
            ::_exit(11);
        }
        // The child's own view: the server must appear as another user's, which the exit code 0
        // below confirms.
        const auto same = peer_is_same_user(socket->get());
        char byte = 0;
        (void)::read(socket->get(), &byte, 1);  // hold the connection until the server checked
        ::_exit(same.has_value() && !*same ? 0 : 12);
    }
    // accept waits for the child's connect, and the server must see a different user on that
    // connection.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer_is_same_user(accepted), false);
    ::close(accepted);
    // Closing the accepted socket lets the child's read return, so the child exits 0 only if it
    // also saw the server as another user.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(listener);
}

}  // namespace
}  // namespace quillmar::platform
