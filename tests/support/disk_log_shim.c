// Loaded with LD_PRELOAD into a process under test (and the programs it starts): logs, in the
// order they happen, the calls that change what some folders hold on the disk, and every flush,
// so that a test can rebuild the folders as a power cut at any point of the log would leave
// them. DISK_LOG_FOLDER names the folders (their real paths, separated by ':'); everything
// beneath them is watched. DISK_LOG_FILE names the log. One record a line, paths in full, a
// file named by <device>:<inode>, the data of a write after its line:
//   C <file> <path>           a file opened with O_CREAT (and "T <file> 0" with O_TRUNC)
//   W <file> <offset> <n>     n bytes written at offset, then the n bytes
//   T <file> <length>         the file cut or extended
//   S <file> <from>           fsync or fdatasync of the file returned 0
//   D <from> <path>           fsync of the folder returned 0
//   R <file> <from>\t<to>     renamed (the file is what <to> names afterwards)
//   L <file> <from>\t<to>     linked
//   U <path>                  unlinked
//   M <path>                  folder made
//   X <path>                  folder removed
// Paths through /proc/<pid>/fd/<n>/ are given as the folder's own path.
// A change is logged once it is done. A flush is logged once it succeeded, with the log's
// length when it began: it covers the records that begin before that byte, and a flush that
// failed covers nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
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
enum { kMostFolders = 8 };
static char folders[kMostFolders][PATH_MAX];
static size_t folder_count;

__attribute__((constructor)) static void start_log(void) {
    const char* watched = getenv("DISK_LOG_FOLDER");
    const char* file = getenv("DISK_LOG_FILE");
    if (!watched || !file)
        return;
    while (*watched && folder_count < kMostFolders) {
        const char* end = strchr(watched, ':');
        const size_t n = end ? (size_t)(end - watched) : strlen(watched);
        if (n > 0 && n < PATH_MAX) {
            memcpy(folders[folder_count], watched, n);
            folders[folder_count][n] = '\0';
            ++folder_count;
        }
        watched += n + (end ? 1 : 0);
    }
    log_fd =
        (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// One record in one write: records of several processes never interleave.
static void log_record(const char* head, size_t head_size, const void* data, size_t size) {
    char small[4096];
    const size_t total = head_size + size;
    char* buffer = total <= sizeof small ? small : malloc(total);
    if (!buffer)
        return;
    memcpy(buffer, head, head_size);
    if (size > 0)
        memcpy(buffer + head_size, data, size);
    const char* at = buffer;
    size_t left = total;
    while (left > 0) {
        const long n = syscall(SYS_write, log_fd, at, left);
        if (n <= 0)
            break;
        at += n;
        left -= (size_t)n;
    }
    if (buffer != small)
        free(buffer);
}

static void log_line(const void* data, size_t size, const char* format, ...) {
    char line[2 * PATH_MAX + 128];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0 || (size_t)n >= sizeof line)
        return;
    log_record(line, (size_t)n, data, size);
}

static int watched(const char* path) {
    if (log_fd < 0 || !path || path[0] != '/')
        return 0;
    for (size_t i = 0; i < folder_count; ++i) {
        const size_t n = strlen(folders[i]);
        if (strncmp(path, folders[i], n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return 1;
    }
    return 0;
}

// A path through /proc (a folder reached by its descriptor, /proc/self/fd/N/name) as the
// path of the folder itself.
static int resolve_proc(char* path) {
    if (strncmp(path, "/proc/", 6) != 0)
        return 1;
    char* slash = strrchr(path, '/');
    char folder[PATH_MAX];
    *slash = '\0';
    const int found = realpath(path, folder) != NULL;
    *slash = '/';
    if (!found)
        return 1;
    char name[PATH_MAX];
    strcpy(name, slash + 1);
    return snprintf(path, PATH_MAX, "%s/%s", folder, name) < PATH_MAX;
}

// The full path that `path` relative to `dir` stands for, in `out`; 0 when it cannot be told.
static int full_path(int dir, const char* path, char* out) {
    if (!path)
        return 0;
    if (path[0] == '/') {
        if (strlen(path) >= PATH_MAX)
            return 0;
        strcpy(out, path);
        return resolve_proc(out);
    }
    char base[PATH_MAX];
    if (dir == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        const ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0)
            return 0;
        base[n] = '\0';
    }
    return snprintf(out, PATH_MAX, "%s/%s", base, path) < PATH_MAX && resolve_proc(out);
}

// The path of what `fd` is open on, when it is watched.
static int fd_path(int fd, char* out) {
    if (log_fd < 0 || fd == log_fd)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, PATH_MAX - 1);
    if (n <= 0)
        return 0;
    out[n] = '\0';
    return watched(out);
}

static int file_id(int fd, struct stat* st) {
    return fstat(fd, st) == 0;
}

#define ID "%llu:%llu"
#define ID_OF(st) (unsigned long long)(st).st_dev, (unsigned long long)(st).st_ino

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void after_open(int fd, int dir, const char* path, int flags) {
    if (fd < 0 || log_fd < 0 || !(flags & O_CREAT))
        return;
    char full[PATH_MAX];
    struct stat st;
    if (!full_path(dir, path, full) || !watched(full) || !file_id(fd, &st) || !S_ISREG(st.st_mode))
        return;
    pthread_mutex_lock(&log_mutex);
    log_line(NULL, 0, "C " ID " %s\n", ID_OF(st), full);
    if (flags & O_TRUNC)
        log_line(NULL, 0, "T " ID " 0\n", ID_OF(st));
    pthread_mutex_unlock(&log_mutex);
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = REAL(open)(path, flags, mode);
    after_open(fd, AT_FDCWD, path, flags);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = REAL(open64)(path, flags, mode);
    after_open(fd, AT_FDCWD, path, flags);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = REAL(openat)(dir, path, flags, mode);
    after_open(fd, dir, path, flags);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int fd = REAL(openat64)(dir, path, flags, mode);
    after_open(fd, dir, path, flags);
    return fd;
}

static void after_write(int fd, const void* data, ssize_t written, off_t offset) {
    char path[PATH_MAX];
    struct stat st;
    if (written <= 0 || !fd_path(fd, path) || !file_id(fd, &st) || !S_ISREG(st.st_mode))
        return;
    pthread_mutex_lock(&log_mutex);
    log_line(data, (size_t)written, "W " ID " %lld %lld\n", ID_OF(st), (long long)offset,
             (long long)written);
    pthread_mutex_unlock(&log_mutex);
}

ssize_t write(int fd, const void* data, size_t size) {
    // The position before the write; a file opened to append is written at its end.
    off_t at = -1;
    if (log_fd >= 0 && fd != log_fd) {
        const int flags = fcntl(fd, F_GETFL);
        struct stat st;
        at = flags >= 0 && (flags & O_APPEND) && fstat(fd, &st) == 0 ? st.st_size
                                                                     : lseek(fd, 0, SEEK_CUR);
    }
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

static void log_length(int fd, int result) {
    char path[PATH_MAX];
    struct stat st;
    if (result != 0 || !fd_path(fd, path) || !file_id(fd, &st) || !S_ISREG(st.st_mode))
        return;
    pthread_mutex_lock(&log_mutex);
    log_line(NULL, 0, "T " ID " %lld\n", ID_OF(st), (long long)st.st_size);
    pthread_mutex_unlock(&log_mutex);
}

int ftruncate(int fd, off_t length) {
    const int result = REAL(ftruncate)(fd, length);
    log_length(fd, result);
    return result;
}

int ftruncate64(int fd, off64_t length) {
    const int result = REAL(ftruncate64)(fd, length);
    log_length(fd, result);
    return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    const int result = REAL(fallocate)(fd, mode, offset, length);
    log_length(fd, result);
    return result;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    const int result = REAL(fallocate64)(fd, mode, offset, length);
    log_length(fd, result);
    return result;
}

static long long log_length_now(void) {
    struct stat st;
    return fstat(log_fd, &st) == 0 ? (long long)st.st_size : 0;
}

static int flushed(int fd, int (*flush)(int)) {
    char path[PATH_MAX];
    if (!fd_path(fd, path))
        return flush(fd);
    pthread_mutex_lock(&log_mutex);
    const long long from = log_length_now();
    pthread_mutex_unlock(&log_mutex);
    const int result = flush(fd);
    const int saved = errno;
    struct stat st;
    if (result == 0 && file_id(fd, &st)) {
        pthread_mutex_lock(&log_mutex);
        if (S_ISDIR(st.st_mode))
            log_line(NULL, 0, "D %lld %s\n", from, path);
        else
            log_line(NULL, 0, "S " ID " %lld\n", ID_OF(st), from);
        pthread_mutex_unlock(&log_mutex);
    }
    errno = saved;
    return result;
}

int fsync(int fd) {
    return flushed(fd, REAL(fsync));
}

int fdatasync(int fd) {
    return flushed(fd, REAL(fdatasync));
}

static void after_rename(int result, const char* from, const char* to, char kind) {
    if (result != 0 || !(watched(from) || watched(to)))
        return;
    struct stat st;
    if (lstat(to, &st) != 0)
        return;
    pthread_mutex_lock(&log_mutex);
    log_line(NULL, 0, "%c " ID " %s\t%s\n", kind, ID_OF(st), from, to);
    pthread_mutex_unlock(&log_mutex);
}

static void renamed_at(int result, int from_dir, const char* from, int to_dir, const char* to,
                       char kind) {
    char a[PATH_MAX];
    char b[PATH_MAX];
    if (result == 0 && log_fd >= 0 && full_path(from_dir, from, a) && full_path(to_dir, to, b))
        after_rename(result, a, b, kind);
}

int rename(const char* from, const char* to) {
    const int result = REAL(rename)(from, to);
    renamed_at(result, AT_FDCWD, from, AT_FDCWD, to, 'R');
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const int result = REAL(renameat)(from_dir, from, to_dir, to);
    renamed_at(result, from_dir, from, to_dir, to, 'R');
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    const int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
    renamed_at(result, from_dir, from, to_dir, to, 'R');
    return result;
}

int link(const char* from, const char* to) {
    const int result = REAL(link)(from, to);
    renamed_at(result, AT_FDCWD, from, AT_FDCWD, to, 'L');
    return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    const int result = REAL(linkat)(from_dir, from, to_dir, to, flags);
    renamed_at(result, from_dir, from, to_dir, to, 'L');
    return result;
}

static void after_path_change(int result, int dir, const char* path, char kind) {
    char full[PATH_MAX];
    if (result != 0 || log_fd < 0 || !full_path(dir, path, full) || !watched(full))
        return;
    pthread_mutex_lock(&log_mutex);
    log_line(NULL, 0, "%c %s\n", kind, full);
    pthread_mutex_unlock(&log_mutex);
}

int unlink(const char* path) {
    const int result = REAL(unlink)(path);
    after_path_change(result, AT_FDCWD, path, 'U');
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    const int result = REAL(unlinkat)(dir, path, flags);
    after_path_change(result, dir, path, (flags & AT_REMOVEDIR) ? 'X' : 'U');
    return result;
}

int rmdir(const char* path) {
    const int result = REAL(rmdir)(path);
    after_path_change(result, AT_FDCWD, path, 'X');
    return result;
}

int remove(const char* path) {
    struct stat st;
    const int folder = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    const int result = REAL(remove)(path);
    after_path_change(result, AT_FDCWD, path, folder ? 'X' : 'U');
    return result;
}

int mkdir(const char* path, mode_t mode) {
    const int result = REAL(mkdir)(path, mode);
    after_path_change(result, AT_FDCWD, path, 'M');
    return result;
}

char* mkdtemp(char* pattern) {
    char* made = REAL(mkdtemp)(pattern);
    after_path_change(made ? 0 : -1, AT_FDCWD, made, 'M');
    return made;
}

static void after_temporary(int fd, const char* path) {
    after_open(fd, AT_FDCWD, path, O_CREAT);
}

int mkstemp(char* pattern) {
    const int fd = REAL(mkstemp)(pattern);
    after_temporary(fd, pattern);
    return fd;
}

int mkostemp(char* pattern, int flags) {
    const int fd = REAL(mkostemp)(pattern, flags);
    after_temporary(fd, pattern);
    return fd;
}

int mkdirat(int dir, const char* path, mode_t mode) {
    const int result = REAL(mkdirat)(dir, path, mode);
    after_path_change(result, dir, path, 'M');
    return result;
}
