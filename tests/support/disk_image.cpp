/*
 * Makes real file systems for tests from an image file. DiskImage creates and formats the image,
 * mounts it through a loop device or a FUSE driver, and unmounts and detaches it when destroyed.
 * All the work is done by system tools run through a shell with the system folders on the search
 * path. The constructors need root, and the first step that fails leaves a reason in why_ with the
 * disk unmounted. A FUSE driver can be frozen with SIGSTOP so calls into the mount hang.
 * StoppedMount holds such a freeze, with a rescue thread that resumes the driver after 30 seconds
 * if the test has not.
 */
#include "tests/support/disk_image.hpp"

#include "base/ascii.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmar::test {
namespace {

// Quotes a path for the shell. Each single quote ends the quoting, is escaped, and the quoting
// resumes: a'b becomes 'a'\''b'.
std::string shell_word(const std::filesystem::path& path) {
    std::string text = "'";
    for (const char c : path.string()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// The file-system tools live in the system folders, which a test that narrows the search path
// (to keep the machine's video tools out) would otherwise hide.
std::string with_system_tools(const std::string& command) {
    return "PATH=\"/usr/sbin:/sbin:/usr/bin:/bin:$PATH\"; " + command;
}

// True only when the command exits with status 0; its output is discarded.
bool run(const std::string& command) {
    return std::system((with_system_tools(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line a command prints, or empty.
std::string output_of(const std::string& command) {
    // At most 255 characters of that line are kept, the room fgets has in the buffer. Trailing
    // line ends are stripped.
    std::string line;
    if (FILE* pipe = ::popen((with_system_tools(command) + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line = buffer;
        }
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The process whose command line names `mount_point` (a FUSE driver started for it), or 0.
int driver_of(const std::filesystem::path& mount_point) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries of /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), base::is_ascii_digit)) {
            continue;
        }
        const int pid = std::stoi(name);
        // This process is skipped, so the test itself is never taken for the driver.
        if (pid == ::getpid()) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string argument;
        // The command line is a series of NUL-separated arguments. A match must be an argument
        // equal to the whole mount point path, and the first such process found is returned.
        while (std::getline(in, argument, '\0')) {
            if (argument == mount_point.string()) {
                return pid;
            }
        }
    }
    return 0;
}

}  // namespace

const char* disk_kind_name(DiskKind kind) {
    switch (kind) {
        case DiskKind::ext2:
            return "ext2";
        case DiskKind::ext4:
            return "ext4";
        case DiskKind::ext2_fuse:
            return "ext2 through fuse2fs";
        case DiskKind::exfat_fuse:
            return "exFAT through FUSE";
        case DiskKind::btrfs:
            return "btrfs";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

DiskImage::DiskImage(DiskKind kind, std::uint64_t bytes, const std::string& options) {
    // The image and mount point paths are set before the root check, so a test without root still
    // gets both paths and a reason in why_.
    image_ = dir_ / "disk.img";
    const auto& image = image_;
    mount_point_ = dir_ / "mnt";
    std::filesystem::create_directories(mount_point_);
    if (::geteuid() != 0) {
        why_ = "mounting a disk image needs root";
        return;
    }
    // truncate makes a sparse file of the given size, so a large image costs little disk until it
    // is written.
    if (!run("truncate -s " + std::to_string(bytes) + " " + shell_word(image))) {
        why_ = "the image file could not be made";
        return;
    }
    std::string format;
    std::string mount;
    switch (kind) {
        case DiskKind::ext2:
        case DiskKind::ext4:
        case DiskKind::ext2_fuse:
            // No blocks kept for root: the free room is the same for every user. Without fast
            // commits, so that any flush to the disk commits every change made before it, as on
            // most installed systems.
            format =
                std::string(kind == DiskKind::ext4 ? "mkfs.ext4 -O ^fast_commit" : "mkfs.ext2") +
                " -q -F -m 0 " + shell_word(image);
            // fuse2fs runs as a user-space driver, which stop_answering can freeze. The other two
            // kinds in this group mount through the kernel.
            mount = kind == DiskKind::ext2_fuse
                        ? "fuse2fs " + shell_word(image) + " " + shell_word(mount_point_) +
                              " -o rw,fakeroot"
                        : "mount -o loop " + shell_word(image) + " " + shell_word(mount_point_);
            break;
        case DiskKind::exfat_fuse:
            format = "mkfs.exfat " + shell_word(image);
            break;
        case DiskKind::btrfs:
            // Commits far apart: only flushes put changes on the device while a test runs.
            format = "mkfs.btrfs -q -f " + shell_word(image);
            mount =
                "mount -o loop,commit=300 " + shell_word(image) + " " + shell_word(mount_point_);
            break;
    }
    if (!run(format)) {
        why_ = std::string("formatting the image as ") + disk_kind_name(kind) + " failed";
        return;
    }
    // exFAT is the only kind whose mount command is built here, once its loop device is known. The
    // device is kept in loop_device_ so the destructor and mount_copy_in_place can detach it.
    if (kind == DiskKind::exfat_fuse) {
        // The FUSE driver wants a block device.
        loop_device_ = output_of("losetup -f --show " + shell_word(image));
        if (loop_device_.empty()) {
            why_ = "no loop device for the image";
            return;
        }
        mount = "mount.exfat-fuse " + shell_word(std::filesystem::path(loop_device_)) + " " +
                shell_word(mount_point_);
    }
    // Extra options are added to the end of the command as one more -o argument.
    if (!options.empty()) {
        mount += " -o " + options;
    }
    if (!run(mount)) {
        why_ = std::string("mounting the image as ") + disk_kind_name(kind) + " failed";
        return;
    }
    // Set only once every step has passed, and the destructor unmounts only then.
    mounted_ = true;
}

DiskImage::DiskImage(const std::filesystem::path& existing_image) : image_(existing_image) {
    mount_point_ = dir_ / "mnt";
    std::filesystem::create_directories(mount_point_);
    if (::geteuid() != 0) {
        why_ = "mounting a disk image needs root";
        return;
    }
    // The existing image is mounted as it is, without formatting.
    if (!run("mount -o loop " + shell_word(image_) + " " + shell_word(mount_point_))) {
        why_ = "mounting " + image_.string() + " through a loop device failed";
        return;
    }
    mounted_ = true;
}

DiskImage::~DiskImage() {
    // Any driver this object stopped is resumed before the unmount is tried.
    answer();
    if (mounted_) {
        // A mount that will not unmount is detached lazily instead, so the destructor neither
        // fails nor waits.
        if (!run("umount " + shell_word(mount_point_))) {
            (void)run("umount -l " + shell_word(mount_point_));
        }
    }
    if (!loop_device_.empty()) {
        (void)run("losetup -d " + shell_word(std::filesystem::path(loop_device_)));
    }
}

bool DiskImage::copy_device_to(const std::filesystem::path& copy) const {
    // A sparse copy, so holes in the image stay holes and the copy takes little room.
    return run("cp --sparse=always " + shell_word(image_) + " " + shell_word(copy));
}

bool DiskImage::mount_copy_in_place(const std::filesystem::path& copy) {
    // The device the disk is mounted from: the copy carries the same file system identity,
    // and btrfs would take the old device for one of the copy's while it is still known.
    const std::string device = output_of("findmnt -n -o SOURCE " + shell_word(mount_point_));
    // A process that was just killed may still hold the disk for a moment: busy until then.
    bool unmounted = !mounted_;
    // Up to 200 tries 50 ms apart, about ten seconds in all.
    for (int attempt = 0; attempt < 200 && !unmounted; ++attempt) {
        unmounted = run("umount " + shell_word(mount_point_));
        if (!unmounted) {
            ::usleep(50'000);
        }
    }
    if (!unmounted) {
        // The reason carries the first line of umount's own error, taken from one more attempt.
        why_ = "unmounting " + mount_point_.string() +
               " failed: " + output_of("umount " + shell_word(mount_point_) + " 2>&1");
        return false;
    }
    mounted_ = false;
    if (!loop_device_.empty()) {
        (void)run("losetup -d " + shell_word(std::filesystem::path(loop_device_)));
        loop_device_.clear();
    }
    // A loop device that mount -o loop set up for itself is detached, and btrfs is told to forget
    // it, as the comment above explains.
    if (device.starts_with("/dev/loop")) {
        (void)run("losetup -d " + shell_word(std::filesystem::path(device)));
        (void)run("btrfs device scan --forget " + shell_word(std::filesystem::path(device)));
    }
    if (!run("mount -o loop " + shell_word(copy) + " " + shell_word(mount_point_))) {
        why_ = "mounting " + copy.string() +
               " through a loop device failed: " + output_of("dmesg | tail -n 3 | tr '\\n' ' '");
        return false;
    }
    // From here on image_ names the copy, so copy_device_to and later swaps work on it.
    image_ = copy;
    mounted_ = true;
    return true;
}

bool DiskImage::stop_answering() {
    // Calling it again once the driver is stopped reports success again; an unmounted disk gives
    // false.
    if (!mounted_ || stopped_driver_ != 0) {
        return stopped_driver_ != 0;
    }
    const int driver = driver_of(mount_point_);
    // False when no process names the mount point, as with a kind mounted through the kernel, or
    // when the signal cannot be sent.
    if (driver == 0 || ::kill(driver, SIGSTOP) != 0) {
        return false;
    }
    stopped_driver_ = driver;
    return true;
}

void DiskImage::answer() {
    // Does nothing unless a driver was stopped, so it can be called any number of times.
    if (stopped_driver_ != 0) {
        ::kill(stopped_driver_, SIGCONT);
        stopped_driver_ = 0;
    }
}

std::uint64_t DiskImage::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) {
        return 0;
    }
    // Blocks an unprivileged user may still take, times the fragment size: 1000 blocks of 4096
    // bytes give 4096000. 0 when statvfs fails.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void DiskImage::fill_until_free(std::uint64_t left, const std::string& name) {
    const std::vector<char> block(1024 * 1024, 'f');
    // The file system's own blocks for the filler (indirect blocks, extents) come off too: a
    // few rounds close in.
    for (int round = 0; round < 8 && free_bytes() > left + block.size() / 16; ++round) {
        std::uint64_t over = free_bytes() - left;
        {
            std::ofstream out(mount_point_ / name, std::ios::binary | std::ios::app);
            // Writing stops early when the stream fails, as it does once the disk is full.
            while (over > 0 && out) {
                const auto n = std::min<std::uint64_t>(block.size(), over);
                out.write(block.data(), static_cast<std::streamsize>(n));
                over -= n;
            }
        }
        ::sync();
    }
}

StoppedMount::StoppedMount(DiskImage& disk) : disk_(disk) {
    // stopped_ records whether the freeze took hold.
    stopped_ = disk_.stop_answering();
    // The rescue thread waits up to 30 seconds for answer(). On time-out it resumes the driver
    // itself so a test blocked on the frozen mount goes on, and rescued() then reports true.
    rescue_ = std::thread([this] {
        std::unique_lock held(lock_);
        if (!wake_.wait_for(held, std::chrono::seconds(30), [this] { return over_; })) {
            rescued_ = true;
            disk_.answer();
        }
    });
}

StoppedMount::~StoppedMount() {
    answer();
}

// Read under the lock, since the rescue thread writes it.
bool StoppedMount::rescued() {
    const std::lock_guard held(lock_);
    return rescued_;
}

// pid 0 means this process; otherwise the given process's threads are read. Polls every 5 ms until
// one of its threads waits on the driver, or until limit passes, and returns which came first.
bool StoppedMount::await_waiter(std::chrono::milliseconds limit, int pid) {
    const std::filesystem::path tasks =
        pid == 0 ? std::filesystem::path("/proc/self/task")
                 : std::filesystem::path("/proc") / std::to_string(pid) / "task";
    // The kernel's function in which a caller waits for the FUSE driver's answer, as each
    // thread's wait channel names it.
    const auto some_thread_waits = [&] {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::ifstream in(it->path() / "wchan");
            std::string channel;
            if (std::getline(in, channel) && channel == "request_wait_answer") {
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!some_thread_waits()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void StoppedMount::answer() {
    {
        const std::lock_guard held(lock_);
        // over_ is set under the lock, so the rescue thread's predicate sees it when woken.
        over_ = true;
    }
    wake_.notify_all();
    if (rescue_.joinable()) {
        // Joined before disk_.answer(), so this call and the rescue thread never resume the driver
        // at once. A second call finds nothing to join, and disk_.answer() is then a no-op.
        rescue_.join();
    }
    disk_.answer();
}

}  // namespace quillmar::test
