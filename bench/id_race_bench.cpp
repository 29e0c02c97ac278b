// Races in a folder another user can write (02775): that user exchanges two names without pause
// (renameat2 RENAME_EXCHANGE in a loop, as uid 65534) while the person (this program, root)
// takes one step on a download's files. Each step runs N trials the way the program did it
// before (a look, then an act by name: reproduced here as it was) and the way it does it now,
// and counts the trials that hit a file the step must not touch.
//
//   quillmar-id-race-bench [trials]     (root; default 1000 trials per step)
#include "base/private_folder.hpp"
#include "core/download/part_file.hpp"
#include "core/download/task_state.hpp"
#include "engine/files/file_identity.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quillmar;

constexpr uid_t kOther = 65534;

void put(const fs::path& path, const std::string& text, uid_t owner) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    (void)::chown(path.c_str(), owner, owner);
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The other user exchanging `a` and `b` in `folder` until the object goes.
class Exchanger {
  public:
    Exchanger(const fs::path& folder, const std::string& a, const std::string& b) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                ::setresuid(kOther, kOther, kOther) != 0) {
                ::_exit(1);
            }
            const auto dir = base::open_folder(folder);
            for (;;) {
                ::renameat2(dir->get(), a.c_str(), dir->get(), b.c_str(), RENAME_EXCHANGE);
            }
        }
    }
    ~Exchanger() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Holds the exchanges while the folder is looked at: a listing taken while names swap may
    // see one file twice and miss the other.
    void pause() const {
        ::kill(pid_, SIGSTOP);
        ::waitpid(pid_, nullptr, WUNTRACED);
    }
    void resume() const { ::kill(pid_, SIGCONT); }

  private:
    pid_t pid_ = -1;
};

// A fresh 02775 folder of the other user's group.
fs::path fresh_folder(const fs::path& root, int which) {
    const fs::path folder = root / ("t" + std::to_string(which));
    fs::create_directory(folder);
    (void)::chown(folder.c_str(), 0, kOther);
    (void)::chmod(folder.c_str(), 02775);
    return folder;
}

bool contains_text(const fs::path& folder, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && get(entry.path()) == text) {
            return true;
        }
    }
    return false;
}

struct Step {
    const char* name;
    // Lays out one trial's folder; the names the other user exchanges.
    std::function<void(const fs::path&)> plant;
    std::string a;
    std::string b;
    // The step as it was, and as it is now.
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> after;
    // Whether the trial touched what it must not.
    std::function<bool(const fs::path&)> hit;
};

// The old look-then-delete by name.
void old_delete(int folder, const std::string& name,
                const std::function<bool(const struct stat&)>& ok) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ok(st)) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

// One exchanger for all the trials of a step: each trial plants its files anew while it runs.
int count_hits(const Step& step, const fs::path& root, int trials, bool now) {
    const fs::path folder = fresh_folder(root, now ? 1 : 0);
    int hits = 0;
    const Exchanger exchanger(folder, step.a, step.b);
    for (int trial = 0; trial < trials; ++trial) {
        exchanger.resume();
        step.plant(folder);
        (now ? step.after : step.before)(folder);
        exchanger.pause();
        hits += step.hit(folder);
        for (const auto& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    }
    fs::remove_all(folder);
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the bench plays two users\n");
        return 2;
    }
    const int trials = argc > 1 ? std::atoi(argv[1]) : 1000;
    char pattern[] = "/tmp/quillmar-id-race-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    (void)::chmod(root.c_str(), 0755);

    const std::string theirs = "the other user's file";
    const std::string old_bytes(4096, 'O');
    const auto held = [](const fs::path& folder) {
        return *base::open_folder(folder);
    };
    std::optional<base::FileId> stream;
    // The person's paused download y.bin: its partial-data file, and a record naming it.
    const auto paused = [&](const fs::path& folder) {
        put(folder / "y.bin.qmpart", std::string(4096, 'P'), 0);
        struct stat st {};
        (void)::stat((folder / "y.bin.qmpart").c_str(), &st);
        core::TaskState state;
        state.url = "http://127.0.0.1/y.bin";
        state.size = 4096;
        state.segments = {core::Segment{0, 4095, 100}};
        state.part = base::FileId{st.st_dev, st.st_ino};
        put(folder / "y.bin.qmstate", *core::serialize_task_state(state), 0);
    };

    const Step steps[] = {
        {"removal: partial-data file (theirs exchanged in)",
         [&](const fs::path& folder) {
             paused(folder);
             put(folder / "theirs", theirs, kOther);
         },
         "y.bin.qmpart", "theirs",
         [&](const fs::path& folder) {
             old_delete(held(folder).get(), "y.bin.qmpart",
                        [](const struct stat& st) { return S_ISREG(st.st_mode); });
         },
         [&](const fs::path& folder) {
             (void)engine::try_delete_side_file_at(held(folder).get(), "y.bin.qmpart",
                                                   engine::SideFile::part);
         },
         [&](const fs::path& folder) {
             return !contains_text(folder, theirs);
         }},
        {"removal: partial-data file (person's old.bin exchanged in)",
         [&](const fs::path& folder) {
             paused(folder);
             put(folder / "old.bin", old_bytes, 0);
         },
         "y.bin.qmpart", "old.bin",
         [&](const fs::path& folder) {
             old_delete(held(folder).get(), "y.bin.qmpart",
                        [](const struct stat& st) { return S_ISREG(st.st_mode); });
         },
         [&](const fs::path& folder) {
             (void)engine::try_delete_side_file_at(held(folder).get(), "y.bin.qmpart",
                                                   engine::SideFile::part);
         },
         [&](const fs::path& folder) {
             return !contains_text(folder, old_bytes);
         }},
        {"conversion: the .ts deletion (theirs exchanged in)",
         [&](const fs::path& folder) {
             // The identity the conversion holds: that of the stream it read.
             put(folder / "clip.ts", "the person's stream", 0);
             stream = base::regular_file_id_at(held(folder).get(), "clip.ts");
             put(folder / "theirs", theirs, kOther);
         },
         "clip.ts", "theirs",
         [&](const fs::path& folder) {
             const auto dir = held(folder);
             old_delete(dir.get(), "clip.ts", [&](const struct stat& st) {
                 return stream && base::FileId{st.st_dev, st.st_ino} == *stream;
             });
         },
         [&](const fs::path& folder) {
             const auto dir = held(folder);
             if (stream) {
                 (void)base::remove_if_same(dir.get(), "clip.ts", *stream);
             }
         },
         [&](const fs::path& folder) {
             return !contains_text(folder, theirs);
         }},
        {"resume: opening the partial-data file (person's old.bin exchanged in)",
         [&](const fs::path& folder) {
             paused(folder);
             put(folder / "old.bin", old_bytes, 0);
         },
         "y.bin.qmpart", "old.bin",
         [&](const fs::path& folder) {
             const auto dir = base::HeldFolder::open(folder);
             if (auto file = core::open_part_file_at(*dir, "y.bin.qmpart", false)) {
                 (void)(*file)->write_at("X", 0);
             }
         },
         [&](const fs::path& folder) {
             const auto dir = base::HeldFolder::open(folder);
             const auto recorded = core::recorded_part_file_at(*dir, "y.bin.qmstate");
             if (auto file = core::open_part_file_at(*dir, "y.bin.qmpart", false, recorded)) {
                 (void)(*file)->write_at("X", 0);
             }
         },
         [&](const fs::path& folder) {
             return !contains_text(folder, old_bytes);
         }},
        {"conversion: making the work folder (download folder exchanged for a link)",
         [&](const fs::path& folder) {
             fs::create_directory(folder / "dl");
             fs::create_directory(folder / "private");
             // The other user's link, theirs before it takes its name.
             fs::create_directory_symlink("private", folder / "link.new");
             (void)::lchown((folder / "link.new").c_str(), kOther, kOther);
             fs::rename(folder / "link.new", folder / "link");
         },
         "dl", "link",
         [&](const fs::path& folder) {
             std::string pattern = (folder / "dl" / ".qmconvert-XXXXXX").string();
             ::mkdtemp(pattern.data());
         },
         [&](const fs::path& folder) {
             const auto dir = base::HeldFolder::open(folder / "dl");
             if (dir) {
                 (void)base::PrivateFolder::create(dir->fd(), folder / "dl", ".qmconvert-");
             }
         },
         [&](const fs::path& folder) {
             return !fs::is_empty(folder / "private");
         }},
    };

    std::printf("%-72s %7s %12s %11s\n", "step", "trials", "hits before", "hits after");
    for (const Step& step : steps) {
        const int before = count_hits(step, root, trials, false);
        const int after = count_hits(step, root, trials, true);
        std::printf("%-72s %7d %12d %11d\n", step.name, trials, before, after);
        std::fflush(stdout);
    }
    fs::remove_all(root);
    return 0;
}
