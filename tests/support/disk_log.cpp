/*
 * Starts programs with a preloaded shim set up through environment variables, parses the shim's
 * text log into DiskOp records, and replays part of that log to model what a power cut leaves. The
 * three runners all go through run_preloaded. read_disk_log gives each record its byte offset
 * `at`, which is the unit that the `covers` of the S and D records is compared against.
 * rebuild_after_cut and strict_cut both first scan the ops before the cut for the highest coverage
 * reached, then replay only the ops that this coverage (or, in rebuild_after_cut, the kept prefix)
 * lets last. snapshot_tree gives strict_cut its starting tree, and write_tree puts a result back
 * on disk.
 */
#include "tests/support/disk_log.hpp"

#include "tests/support/content.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

// The child's environment is built from this process's own entries.
extern char** environ;

namespace quillmar::test {

namespace {

// Runs `args` with `shim` preloaded and `settings` added to the environment; the wait status.
int run_preloaded(const std::vector<std::string>& args, const char* shim,
                  const std::vector<std::string>& settings) {
    // Inherited LD_PRELOAD and ASAN_OPTIONS entries are skipped below, so these two are the only
    // ones the child gets.
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + shim,
                                    // The sanitizer's runtime is then not the first library.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    env.insert(env.end(), settings.begin(), settings.end());
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("ASAN_OPTIONS="))
            env.emplace_back(entry);
    }
    // posix_spawn takes non-const char*, so the arguments are copied into a mutable vector; argv
    // and envp point into `arguments` and `env`, which must stay alive until the spawn returns.
    std::vector<std::string> arguments = args;
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + args.at(0));
    int status = 0;
    // Blocks until the child ends; the raw status is returned for the caller to decode (WIFEXITED,
    // WEXITSTATUS).
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error("cannot wait for " + args.at(0));
    return status;
}

// Colon-separated list, e.g. {"/a", "/b"} gives "/a:/b"; no folders give an empty string.
std::string joined(const std::vector<std::filesystem::path>& folders) {
    std::string text;
    for (const auto& folder : folders) {
        text += (text.empty() ? "" : ":") + folder.string();
    }
    return text;
}

}  // namespace

int run_logged(const std::vector<std::string>& args,
               const std::vector<std::filesystem::path>& folders,
               const std::filesystem::path& log) {
    // The folders go to the child as one colon-joined variable and the log path as another.
    return run_preloaded(args, QUILLMAR_DISK_LOG_SHIM,
                         {"DISK_LOG_FOLDER=" + joined(folders), "DISK_LOG_FILE=" + log.string()});
}

int run_with_folder_flush_failing(const std::vector<std::string>& args,
                                  const std::vector<std::filesystem::path>& folders) {
    return run_preloaded(args, QUILLMAR_FOLDER_FLUSH_FAULT_SHIM,
                         {"FOLDER_FLUSH_FAILS=" + joined(folders)});
}

int run_with_unlink_failing(const std::vector<std::string>& args,
                            const std::vector<std::filesystem::path>& folders) {
    // The same shim as the folder-flush runner; only the variable set differs.
    return run_preloaded(args, QUILLMAR_FOLDER_FLUSH_FAULT_SHIM,
                         {"UNLINK_FAILS=" + joined(folders)});
}

namespace {

namespace fs = std::filesystem;

// "a b rest": the words before `count` spaces, and the rest.
std::vector<std::string> split_line(const std::string& line, std::size_t count) {
    // E.g. "W 5:12 0 3" with count 3 gives {"W", "5:12", "0", "3"}. The last part keeps any
    // spaces, so a path is always given as the final field.
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t space = line.find(' ', at);
        if (space == std::string::npos) {
            throw std::runtime_error("short disk log line: " + line);
        }
        parts.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    parts.push_back(line.substr(at));
    return parts;
}

// Keeps `name` the last component of `path`, as DiskOp requires.
void set_path(fs::path& path, std::string& name, const std::string& text) {
    path = text;
    name = path.filename().string();
}

}  // namespace

// Each record is one line, except that a W line is followed by `size` raw data bytes. Those bytes
// may hold newlines, so the cursor jumps past them before the next line is looked for. An empty
// log gives no ops.
std::vector<DiskOp> read_disk_log(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    std::vector<DiskOp> ops;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // A last record without its newline is rejected rather than parsed.
        if (end == std::string::npos) {
            throw std::runtime_error("the disk log ends mid-line");
        }
        const std::string line = text.substr(at, end - at);
        DiskOp op;
        // The offset of the record's first byte, in the same unit as a flush record's `covers`.
        op.at = at;
        at = end + 1;
        // at(0) throws on an empty line.
        op.kind = line.at(0);
        switch (op.kind) {
            case 'C': {
                const auto parts = split_line(line, 2);
                op.file = parts[1];
                set_path(op.path, op.name, parts[2]);
                break;
            }
            case 'W': {
                const auto parts = split_line(line, 3);
                op.file = parts[1];
                op.offset = std::stoull(parts[2]);
                const std::size_t size = std::stoull(parts[3]);
                op.data = text.substr(at, size);
                at += size;
                break;
            }
            case 'T':
            case 'S': {
                const auto parts = split_line(line, 2);
                op.file = parts[1];
                (op.kind == 'T' ? op.offset : op.covers) = std::stoull(parts[2]);
                break;
            }
            case 'D': {
                const auto parts = split_line(line, 2);
                op.covers = std::stoull(parts[1]);
                set_path(op.path, op.name, parts[2]);
                break;
            }
            case 'R':
            case 'L': {
                const auto parts = split_line(line, 2);
                op.file = parts[1];
                // The third field is the old path, a tab, then the new path, so both paths may
                // contain spaces.
                const std::size_t tab = parts[2].find('\t');
                set_path(op.path, op.name, parts[2].substr(0, tab));
                set_path(op.to_path, op.to, parts[2].substr(tab + 1));
                break;
            }
            case 'U':
            case 'M':
            case 'X':
                // These records carry only the path, after the kind letter and one space.
                set_path(op.path, op.name, line.substr(2));
                break;
            default:
                throw std::runtime_error("unknown disk log line: " + line);
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// Models one flat folder: only names created in the log are rebuilt, since it starts from no names
// at all.
void rebuild_after_cut(const std::vector<DiskOp>& ops, std::size_t cut, std::size_t kept,
                       const std::filesystem::path& into) {
    // Only flushes before the cut count: a flush after it never returned.
    std::map<std::string, std::uint64_t> file_flushed;  // file -> what its last flush covers
    // A single coverage for all folder flushes, since the model has one folder.
    std::uint64_t folder_flushed = 0;
    for (std::size_t i = 0; i < cut; ++i) {
        if (ops[i].kind == 'S')
            file_flushed[ops[i].file] = std::max(file_flushed[ops[i].file], ops[i].covers);
        if (ops[i].kind == 'D')
            folder_flushed = std::max(folder_flushed, ops[i].covers);
    }
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> contents;
    for (std::size_t i = 0; i < cut; ++i) {
        const DiskOp& op = ops[i];
        // E.g. with kept 2 and cut 5, a W at index 3 whose record begins at byte 120 lasts only if
        // an S for its file before index 5 covers more than 120.
        bool lasts = i < kept;
        switch (op.kind) {
            case 'W':
            case 'T': {
                const auto flushed = file_flushed.find(op.file);
                lasts = lasts || (flushed != file_flushed.end() && op.at < flushed->second);
                break;
            }
            case 'C':
            case 'R':
            case 'L':
            case 'U':
                lasts = lasts || op.at < folder_flushed;
                break;
            // S, D, M and X never change the rebuilt folder, even inside the kept prefix.
            default:
                lasts = false;
        }
        if (!lasts)
            continue;
        switch (op.kind) {
            case 'C':
                // Names map to file ids and contents are keyed by id, so a linked name shares its
                // bytes with the original.
                names[op.name] = op.file;
                break;
            case 'W': {
                std::string& content = contents[op.file];
                // A write past the end pads with zero bytes, e.g. 4 bytes at offset 10 into 3
                // bytes give 14 bytes with bytes 3 to 9 zero.
                if (content.size() < op.offset + op.data.size())
                    content.resize(op.offset + op.data.size(), '\0');
                content.replace(op.offset, op.data.size(), op.data);
                break;
            }
            case 'T':
                contents[op.file].resize(op.offset, '\0');
                break;
            case 'R':
            case 'L':
                // A rename or link of a name that did not last leaves the names unchanged.
                if (names.contains(op.name)) {
                    names[op.to] = names[op.name];
                    if (op.kind == 'R')
                        names.erase(op.name);
                }
                break;
            case 'U':
                names.erase(op.name);
                break;
        }
    }
    // A name whose writes never lasted is written as an empty file.
    for (const auto& [name, file] : names) write_file(into / name, contents[file]);
}

// A linear scan; hard-linked files give several paths.
std::vector<std::filesystem::path> DiskTree::names_of(const std::string& id) const {
    std::vector<std::filesystem::path> found;
    for (const auto& [path, file] : files) {
        if (file.id == id)
            found.push_back(path);
    }
    return found;
}

// The order of roots is kept, as strict_cut and write_tree use them.
DiskTree snapshot_tree(const std::vector<std::filesystem::path>& roots) {
    DiskTree tree;
    tree.roots = roots;
    for (const auto& root : roots) {
        tree.folders.insert(root);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // lstat, so symbolic links are not followed; entries that are neither folders nor
            // regular files, and entries gone before lstat, are left out.
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                tree.folders.insert(entry.path());
            } else if (S_ISREG(st.st_mode)) {
                // The id has the same "<device>:<inode>" form as DiskOp::file, so logged ops can
                // be matched to these files.
                tree.files[entry.path()] = DiskTree::File{
                    .id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                    .bytes = read_file(entry.path())};
            }
        }
    }
    return tree;
}

namespace {

// Compares whole components, so "/a/b/c" and "/a/b" itself are beneath "/a/b", but "/a/bc" is not.
bool beneath(const fs::path& path, const fs::path& folder) {
    const auto [a, b] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return a == folder.end();
}

// Swaps the `from` prefix for `to`, e.g. "/r/x/y" moved from "/r/x" to "/r/z" gives "/r/z/y";
// `path` must be beneath `from`.
fs::path moved(const fs::path& path, const fs::path& from, const fs::path& to) {
    fs::path result = to;
    auto it = path.begin();
    for (auto f = from.begin(); f != from.end(); ++f) ++it;
    for (; it != path.end(); ++it) result /= *it;
    return result;
}

}  // namespace

DiskTree strict_cut(const DiskTree& before, const std::vector<DiskOp>& ops, std::size_t cut) {
    // A cut past the end means after every op.
    cut = std::min(cut, ops.size());
    // What the flushes that returned before the cut cover.
    std::map<std::string, std::uint64_t> file_flushed;
    // Keyed by the flushed folder's path; an entry change is looked up by its parent folder.
    std::map<fs::path, std::uint64_t> folder_flushed;
    for (std::size_t i = 0; i < cut; ++i) {
        if (ops[i].kind == 'S')
            file_flushed[ops[i].file] = std::max(file_flushed[ops[i].file], ops[i].covers);
        if (ops[i].kind == 'D')
            folder_flushed[ops[i].path] = std::max(folder_flushed[ops[i].path], ops[i].covers);
    }
    const auto data_lasts = [&](const DiskOp& op) {
        const auto it = file_flushed.find(op.file);
        return it != file_flushed.end() && op.at < it->second;
    };
    const auto entry_lasts = [&](const DiskOp& op, const fs::path& path) {
        const auto it = folder_flushed.find(path.parent_path());
        return it != folder_flushed.end() && op.at < it->second;
    };
    const auto under_a_root = [&](const fs::path& path) {
        return std::any_of(before.roots.begin(), before.roots.end(),
                           [&](const fs::path& root) { return beneath(path, root); });
    };

    std::map<std::string, std::string> bytes;  // file -> its bytes
    std::map<fs::path, std::string> names;     // path -> file
    // The replay starts from the snapshot, with every file of it on disk.
    std::set<fs::path> folders = before.folders;
    for (const auto& [path, file] : before.files) {
        bytes[file.id] = file.bytes;
        names[path] = file.id;
    }
    for (std::size_t i = 0; i < cut; ++i) {
        const DiskOp& op = ops[i];
        switch (op.kind) {
            case 'W':
                if (data_lasts(op)) {
                    std::string& content = bytes[op.file];
                    if (content.size() < op.offset + op.data.size())
                        content.resize(op.offset + op.data.size(), '\0');
                    content.replace(op.offset, op.data.size(), op.data);
                }
                break;
            case 'T':
                if (data_lasts(op))
                    bytes[op.file].resize(op.offset, '\0');
                break;
            case 'C':
                // A create lasts only when its folder's flush covers it, that folder exists in the
                // model, and no folder has the same path.
                if (entry_lasts(op, op.path) && folders.contains(op.path.parent_path()) &&
                    !folders.contains(op.path))
                    names[op.path] = op.file;
                break;
            case 'R':
                // The destination must be covered and present, whatever the source.
                if (!entry_lasts(op, op.to_path) || !folders.contains(op.to_path.parent_path()))
                    break;
                if (!under_a_root(op.path)) {
                    // Its bytes come out empty at the end unless a covered write to this file id
                    // supplies them.
                    names[op.to_path] = op.file;  // came in from elsewhere, its bytes unknown
                    break;
                }
                // Inside the roots a rename needs both folders flushed after it; otherwise neither
                // side changes.
                if (!entry_lasts(op, op.path))
                    break;
                // A folder rename moves the folder itself and every folder and name beneath it.
                if (folders.contains(op.path)) {
                    std::set<fs::path> renamed_folders;
                    for (const auto& folder : folders)
                        renamed_folders.insert(
                            beneath(folder, op.path) ? moved(folder, op.path, op.to_path) : folder);
                    folders = std::move(renamed_folders);
                    std::map<fs::path, std::string> renamed;
                    for (const auto& [path, file] : names)
                        renamed[beneath(path, op.path) ? moved(path, op.path, op.to_path) : path] =
                            file;
                    names = std::move(renamed);
                } else if (const auto it = names.find(op.path); it != names.end()) {
                    const std::string file = it->second;
                    names.erase(it);
                    names[op.to_path] = file;
                }
                break;
            case 'L':
                // Like a rename, but the old name stays.
                if (entry_lasts(op, op.to_path) && folders.contains(op.to_path.parent_path()) &&
                    names.contains(op.path))
                    names[op.to_path] = names[op.path];
                break;
            case 'U':
                // An unlink needs only its folder's flush.
                if (entry_lasts(op, op.path))
                    names.erase(op.path);
                break;
            case 'M':
                // A made folder lasts only inside a folder present in the model.
                if (entry_lasts(op, op.path) && folders.contains(op.path.parent_path()))
                    folders.insert(op.path);
                break;
            case 'X':
                if (entry_lasts(op, op.path)) {
                    // Removes the folder itself and everything beneath it.
                    std::erase_if(folders, [&](const fs::path& f) { return beneath(f, op.path); });
                    std::erase_if(names, [&](const auto& n) { return beneath(n.first, op.path); });
                }
                break;
            default:
                break;
        }
    }
    DiskTree tree;
    tree.roots = before.roots;
    tree.folders = folders;
    for (const auto& [path, file] : names) {
        // Names whose folder did not last are dropped, e.g. a file created in a folder whose M was
        // not covered.
        if (folders.contains(path.parent_path()))
            tree.files[path] = DiskTree::File{.id = file, .bytes = bytes[file]};
    }
    return tree;
}

// Everything in each root is deleted first, even what the tree does not hold; the roots themselves
// stay.
void write_tree(const DiskTree& tree) {
    for (const auto& root : tree.roots) {
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    }
    // Folders come before files so that every file's parent exists.
    for (const auto& folder : tree.folders) fs::create_directories(folder);
    for (const auto& [path, file] : tree.files) write_file(path, file.bytes);
}

}  // namespace quillmar::test
