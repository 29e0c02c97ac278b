#include "tests/support/disk_log.hpp"

#include "tests/support/content.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace quillmar::test {

int run_logged(const std::vector<std::string>& args, const std::filesystem::path& folder,
               const std::filesystem::path& log) {
    std::vector<std::string> env = {"LD_PRELOAD=" QUILLMAR_DISK_LOG_SHIM,
                                    "DISK_LOG_FOLDER=" + folder.string(),
                                    "DISK_LOG_FILE=" + log.string(),
                                    // The sanitizer's runtime is then not the first library.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("ASAN_OPTIONS="))
            env.emplace_back(entry);
    }
    std::vector<std::string> arguments = args;
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + args.at(0));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error("cannot wait for " + args.at(0));
    return status;
}

std::vector<DiskOp> read_disk_log(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    std::vector<DiskOp> ops;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            throw std::runtime_error("the disk log ends mid-line");
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        DiskOp op;
        op.kind = line.at(0);
        std::istringstream fields(line.substr(1));
        switch (op.kind) {
            case 'C': {
                fields >> op.ino;
                op.name = line.substr(line.find(' ', 2) + 1);
                break;
            }
            case 'W': {
                std::uint64_t size = 0;
                fields >> op.ino >> op.offset >> size;
                op.data = text.substr(at, size);
                at += size;
                break;
            }
            case 'T':
                fields >> op.ino >> op.offset;
                break;
            case 'S':
                fields >> op.ino;
                break;
            case 'D':
                break;
            case 'R': {
                const std::string names = line.substr(2);
                const std::size_t tab = names.find('\t');
                op.name = names.substr(0, tab);
                op.to = names.substr(tab + 1);
                break;
            }
            case 'U':
                op.name = line.substr(2);
                break;
            default:
                throw std::runtime_error("unknown disk log line: " + line);
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

void rebuild_after_cut(const std::vector<DiskOp>& ops, std::size_t cut, std::size_t kept,
                       const std::filesystem::path& into) {
    std::map<std::uint64_t, std::size_t> file_flushed;  // ino -> index of its last flush
    std::size_t folder_flushed = 0;
    for (std::size_t i = 0; i < cut; ++i) {
        if (ops[i].kind == 'S')
            file_flushed[ops[i].ino] = i;
        if (ops[i].kind == 'D')
            folder_flushed = i;
    }
    std::map<std::string, std::uint64_t> names;
    std::map<std::uint64_t, std::string> contents;
    for (std::size_t i = 0; i < cut; ++i) {
        const DiskOp& op = ops[i];
        bool lasts = i < kept;
        switch (op.kind) {
            case 'W':
            case 'T': {
                const auto flushed = file_flushed.find(op.ino);
                lasts = lasts || (flushed != file_flushed.end() && i < flushed->second);
                break;
            }
            case 'C':
            case 'R':
            case 'U':
                lasts = lasts || i < folder_flushed;
                break;
            default:
                lasts = false;
        }
        if (!lasts)
            continue;
        std::string& content = contents[op.ino];
        switch (op.kind) {
            case 'C':
                names[op.name] = op.ino;
                break;
            case 'W':
                if (content.size() < op.offset + op.data.size())
                    content.resize(op.offset + op.data.size(), '\0');
                content.replace(op.offset, op.data.size(), op.data);
                break;
            case 'T':
                content.resize(op.offset, '\0');
                break;
            case 'R':
                if (names.contains(op.name)) {
                    names[op.to] = names[op.name];
                    names.erase(op.name);
                }
                break;
            case 'U':
                names.erase(op.name);
                break;
        }
    }
    for (const auto& [name, ino] : names) write_file(into / name, contents[ino]);
}

}  // namespace quillmar::test
