// Loaded with LD_PRELOAD into a process under test (and the programs it starts): a flush of some
// folders fails with EIO, as on a disk whose folder writes fail, while everything else goes
// through. FOLDER_FLUSH_FAILS names the folders by their real paths, separated by ':'; one ending
// in '*' names every folder whose path begins with the rest. Only fsync and fdatasync on a
// folder fail; files flush as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing_folder(int fd) {
    const char* listed = getenv("FOLDER_FLUSH_FAILS");
    struct stat st;
    if (!listed || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    while (*listed) {
        const char* end = strchr(listed, ':');
        size_t len = end ? (size_t)(end - listed) : strlen(listed);
        if (len > 0 && listed[len - 1] == '*') {
            if (strncmp(path, listed, len - 1) == 0)
                return 1;
        } else if (len > 0 && strlen(path) == len && strncmp(path, listed, len) == 0) {
            return 1;
        }
        listed += len + (end ? 1 : 0);
    }
    return 0;
}

typedef int (*flush_fn)(int);

static int flush_or_fail(int fd, const char* name) {
    if (failing_folder(fd)) {
        errno = EIO;
        return -1;
    }
    const flush_fn real = (flush_fn)dlsym(RTLD_NEXT, name);
    return real ? real(fd) : (errno = ENOSYS, -1);
}

int fsync(int fd) {
    return flush_or_fail(fd, "fsync");
}

int fdatasync(int fd) {
    return flush_or_fail(fd, "fdatasync");
}
