// Loaded with LD_PRELOAD into a download process: logs, in the order they happen, the calls that
// change what one folder holds on the disk, so that a test can rebuild the folder as a power cut
// at any point of the log would leave it. DISK_LOG_FOLDER names the folder (its real path),
// DISK_LOG_FILE the log. One record a line, the data of a write after its line:
//   C <ino> <name>        a file of the folder opened with O_CREAT (and "T <ino> 0" with O_TRUNC)
//   W <ino> <offset> <n>  n bytes written at offset, then the n bytes
//   T <ino> <length>      the file cut or extended
//   S <ino>               fsync or fdatasync of the file begins
//   D                     fsync of the folder begins
//   R <from>\t<to>        renamed
//   U <name>              unlinked
// A change is logged once it is done, a flush when it begins: a flush covers only what was
// logged before it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char folder[PATH_MAX];
static size_t folder_length;

__attribute__((constructor)) static void start_log(void) {
    const char* watched = getenv("DISK_LOG_FOLDER");
    const char* file = getenv("DISK_LOG_FILE");
    if (!watched || !file || strlen(watched) + 1 >= sizeof folder)
        return;
    strcpy(folder, watched);
    folder_length = strlen(folder);
    log_fd =
        (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void log_bytes(const void* data, size_t size) {
    const char* at = data;
    while (size > 0) {
        const long n = syscall(SYS_write, log_fd, at, size);
        if (n <= 0)
            return;
        at += n;
        size -= (size_t)n;
    }
}

// The name inside the folder that `path` stands for, or NULL when it is elsewhere.
static const char* name_in_folder(const char* path) {
    if (log_fd < 0 || !path || strncmp(path, folder, folder_length) != 0 ||
        path[folder_length] != '/')
        return NULL;
    const char* name = path + folder_length + 1;
    return strchr(name, '/') ? NULL : name;
}

// 1 when `fd` is a file of the folder, 2 when it is the folder itself, else 0.
static int fd_kind(int fd) {
    if (log_fd < 0)
        return 0;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    if (strcmp(target, folder) == 0)
        return 2;
    return name_in_folder(target) ? 1 : 0;
}

static unsigned long long inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static void log_line(const char* format, ...) {
    char line[2 * PATH_MAX + 64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        log_bytes(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void after_open(int fd, const char* path, int flags) {
    const char* name = name_in_folder(path);
    if (fd < 0 || !name || !(flags & O_CREAT))
        return;
    pthread_mutex_lock(&log_mutex);
    const unsigned long long ino = inode_of(fd);
    log_line("C %llu %s\n", ino, name);
    if (flags & O_TRUNC)
        log_line("T %llu 0\n", ino);
    pthread_mutex_unlock(&log_mutex);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    const int fd = REAL(open)(path, flags, mode);
    after_open(fd, path, flags);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    const int fd = REAL(open64)(path, flags, mode);
    after_open(fd, path, flags);
    return fd;
}

static void after_write(int fd, const void* data, ssize_t written, off_t offset) {
    if (written <= 0 || fd_kind(fd) != 1)
        return;
    pthread_mutex_lock(&log_mutex);
    log_line("W %llu %lld %lld\n", inode_of(fd), (long long)offset, (long long)written);
    log_bytes(data, (size_t)written);
    pthread_mutex_unlock(&log_mutex);
}

ssize_t write(int fd, const void* data, size_t size) {
    // The position before the write: the files of the folder are written from their start.
    const off_t at = log_fd >= 0 && fd != log_fd ? lseek(fd, 0, SEEK_CUR) : -1;
    const ssize_t n = REAL(write)(fd, data, size);
    if (at >= 0)
        after_write(fd, data, n, at);
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    const ssize_t n = REAL(pwrite)(fd, data, size, offset);
    after_write(fd, data, n, offset);
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    const ssize_t n = REAL(pwrite64)(fd, data, size, offset);
    after_write(fd, data, n, offset);
    return n;
}

static void after_truncate(int fd, int result, long long length) {
    if (result != 0 || fd_kind(fd) != 1)
        return;
    pthread_mutex_lock(&log_mutex);
    log_line("T %llu %lld\n", inode_of(fd), length);
    pthread_mutex_unlock(&log_mutex);
}

int ftruncate(int fd, off_t length) {
    const int result = REAL(ftruncate)(fd, length);
    after_truncate(fd, result, (long long)length);
    return result;
}

int ftruncate64(int fd, off64_t length) {
    const int result = REAL(ftruncate64)(fd, length);
    after_truncate(fd, result, (long long)length);
    return result;
}

static void before_flush(int fd) {
    const int kind = fd_kind(fd);
    if (kind == 0)
        return;
    pthread_mutex_lock(&log_mutex);
    if (kind == 2)
        log_line("D\n");
    else
        log_line("S %llu\n", inode_of(fd));
    pthread_mutex_unlock(&log_mutex);
}

int fsync(int fd) {
    before_flush(fd);
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    before_flush(fd);
    return REAL(fdatasync)(fd);
}

static void after_rename(int result, const char* from, const char* to) {
    const char* a = name_in_folder(from);
    const char* b = name_in_folder(to);
    if (result != 0 || !a || !b)
        return;
    pthread_mutex_lock(&log_mutex);
    log_line("R %s\t%s\n", a, b);
    pthread_mutex_unlock(&log_mutex);
}

int rename(const char* from, const char* to) {
    const int result = REAL(rename)(from, to);
    after_rename(result, from, to);
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    const int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
    // The download names its files by full paths: the folder descriptors are AT_FDCWD.
    if (from_dir == AT_FDCWD && to_dir == AT_FDCWD)
        after_rename(result, from, to);
    return result;
}

static void after_unlink(int result, const char* path) {
    const char* name = name_in_folder(path);
    if (result != 0 || !name)
        return;
    pthread_mutex_lock(&log_mutex);
    log_line("U %s\n", name);
    pthread_mutex_unlock(&log_mutex);
}

int unlink(const char* path) {
    const int result = REAL(unlink)(path);
    after_unlink(result, path);
    return result;
}

int remove(const char* path) {
    const int result = REAL(remove)(path);
    after_unlink(result, path);
    return result;
}
