// Loaded with LD_PRELOAD into a process under test (and the programs it starts): a flush of some
// folders, or the deletion of a file in some folders, fails with EIO, as on a disk whose writes
// fail, while everything else goes through. FOLDER_FLUSH_FAILS and UNLINK_FAILS name the folders
// by their real paths, separated by ':'; one ending in '*' names every folder whose path begins
// with the rest. Only fsync and fdatasync on a folder of the first, and unlinkat of a file
// (not a folder) in a folder of the second, fail; everything else works as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing_folder(int fd, const char* variable) {
    const char* listed = getenv(variable);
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
    if (failing_folder(fd, "FOLDER_FLUSH_FAILS")) {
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

typedef int (*unlinkat_fn)(int, const char*, int);

int unlinkat(int dirfd, const char* path, int flags) {
    if ((flags & AT_REMOVEDIR) == 0 && strchr(path, '/') == NULL &&
        failing_folder(dirfd, "UNLINK_FAILS")) {
        errno = EIO;
        return -1;
    }
    const unlinkat_fn real = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
    return real ? real(dirfd, path, flags) : (errno = ENOSYS, -1);
}
