// The least a correct, durable list edit must do, timed by bench/tree.sh as the floor that
// linemorph is measured against: read every listed file; for a file with a qualifying line, write
// the edited contents beside it (PATH.tmp, created with the file's permission bits); once every
// file is read, make the new files durable with one syncfs per file system; then rename each over
// its original. A file with nothing to change is only opened, read and closed: no new file, no
// rename, its inode and times kept. Nothing else: no locks, no journal, no owner, ACL or
// extended-attribute copy, no checks that the file was not swapped, no signal handling.
//
// The edit is the literal one that bench/tree.sh gives linemorph: replace the first occurrence of
// SEARCH (with --all, every occurrence, left to right, never overlapping; with --word, only the
// occurrences that are not part of a longer word) in each line that holds none of the -TEXT
// conditions.
//
// Usage: tree_floor [--jobs=N] [--all] [--word] LIST SEARCH REPLACEMENT [-TEXT ...]
//        LIST holds NUL-separated paths, as find -print0 writes them; the paths are opened as
//        given, so run it in the folder they start from. Status 0 on success, 1 on a usage
//        error, 2 when a file could not be read, written or renamed (before the renames, every
//        new file is removed again).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Edit {
    std::string search;
    std::string replacement;
    std::vector<std::string> excluded;  // a line holding any of these does not qualify
    bool all = false;
    bool word = false;
};

// One file whose new contents wait beside it.
struct Prepared {
    std::string path;
    std::string temporary;
    dev_t device = 0;
};

// Gives the position of needle in haystack at or after from, or npos: glibc's memmem, much faster
// than std::string_view::find when the needle's first byte is a common one.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (from > haystack.size()) {
        return std::string_view::npos;
    }
    const void* found =
        memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives the position of the first counted occurrence of the search text in line at or after
// from, or npos.
std::size_t find_occurrence(std::string_view line, std::size_t from, const Edit& edit) {
    for (std::size_t at = find_text(line, edit.search, from); at != std::string_view::npos;
         at = find_text(line, edit.search, at + 1)) {
        if (!edit.word) {
            return at;
        }
        const std::size_t end = at + edit.search.size();
        if ((at == 0 || !is_word_byte(edit.search.front()) || !is_word_byte(line[at - 1])) &&
            (end == line.size() || !is_word_byte(edit.search.back()) || !is_word_byte(line[end]))) {
            return at;
        }
    }
    return std::string_view::npos;
}

// Appends line, edited when it qualifies, to out; returns whether it changed.
bool edit_line(std::string_view line, const Edit& edit, std::string& out) {
    std::size_t at = find_occurrence(line, 0, edit);
    const bool qualifies =
        at != std::string_view::npos &&
        std::none_of(edit.excluded.begin(), edit.excluded.end(), [&](const std::string& text) {
            return find_text(line, text, 0) != std::string_view::npos;
        });
    if (!qualifies) {
        out.append(line);
        return false;
    }
    std::size_t copied = 0;
    do {
        out.append(line.substr(copied, at - copied));
        out.append(edit.replacement);
        copied = at + edit.search.size();
        at = edit.all ? find_occurrence(line, copied, edit) : std::string_view::npos;
    } while (at != std::string_view::npos);
    out.append(line.substr(copied));
    return true;
}

// Writes the edited contents to out and returns true, or returns false when no line qualifies.
// Only the lines that hold the search text are looked at one by one; the stretches between them
// are copied whole.
bool edit_contents(std::string_view contents, const Edit& edit, std::string& out) {
    std::size_t at = find_text(contents, edit.search, 0);
    if (at == std::string_view::npos) {
        return false;  // most files: one search over the whole buffer settles them
    }
    out.clear();
    out.reserve(contents.size() + contents.size() / 8 + edit.replacement.size());
    bool changed = false;
    std::size_t copied = 0;
    do {
        const std::size_t newline_before =
            at == 0 ? std::string_view::npos : contents.rfind('\n', at - 1);
        const std::size_t start = newline_before == std::string_view::npos ? 0 : newline_before + 1;
        const std::size_t newline = contents.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? contents.size() : newline + 1;
        out.append(contents.substr(copied, start - copied));
        changed |= edit_line(contents.substr(start, end - start), edit, out);
        copied = end;
        at = find_text(contents, edit.search, end);
    } while (at != std::string_view::npos);
    out.append(contents.substr(copied));
    return changed;
}

std::string describe(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A read buffer that grows as files need and is never cleared: reading a file costs no more than
// the read itself.
class ReadBuffer {
  public:
    char* reserve(std::size_t size) {
        if (size > capacity_) {
            capacity_ = std::max(size, capacity_ * 2);
            bytes_.reset(new char[capacity_]);
        }
        return bytes_.get();
    }
    std::size_t capacity() const { return capacity_; }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

// Reads path whole into buffer, giving its status in st and its contents in contents; returns an
// error text or "".
std::string read_file(const std::string& path, ReadBuffer& buffer, std::string_view& contents,
                      struct stat& st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return describe("cannot open", path);
    }
    std::string error;
    std::size_t filled = 0;
    if (fstat(fd, &st) != 0) {
        error = describe("cannot stat", path);
    } else {
        // One byte more than the size, so that the read that finds the end is the second.
        buffer.reserve(static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            if (filled == buffer.capacity()) {
                // The file grew: keep what was read in a buffer twice as large.
                const std::string kept(buffer.reserve(filled), filled);
                std::memcpy(buffer.reserve(filled * 2), kept.data(), filled);
            }
            char* bytes = buffer.reserve(filled);
            const ssize_t got = read(fd, bytes + filled, buffer.capacity() - filled);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error = describe("cannot read", path);
                break;
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
    }
    contents = std::string_view(buffer.reserve(filled), filled);
    if (close(fd) != 0 && error.empty()) {
        error = describe("cannot close", path);
    }
    return error;
}

// Writes contents to a new file at path with the permission bits mode; returns an error text or
// "".
std::string write_file(const std::string& path, const std::string& contents, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return describe("cannot create", path);
    }
    std::string error;
    for (std::size_t written = 0; written < contents.size();) {
        const ssize_t put = write(fd, contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            error = describe("cannot write", path);
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    if (close(fd) != 0 && error.empty()) {
        error = describe("cannot close", path);
    }
    return error;
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--jobs=N] [--all] [--word] LIST SEARCH REPLACEMENT [-TEXT ...]\n",
                 program);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Edit edit;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    int arg = 1;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--all") {
            edit.all = true;
        } else if (option == "--word") {
            edit.word = true;
        } else if (option.substr(0, 7) == "--jobs=") {
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[arg] + 7)));
        } else {
            return usage(argv[0]);
        }
    }
    if (argc - arg < 3 || argv[arg + 1][0] == '\0') {
        return usage(argv[0]);
    }
    const std::string list_path = argv[arg];
    edit.search = argv[arg + 1];
    edit.replacement = argv[arg + 2];
    for (int i = arg + 3; i < argc; ++i) {
        if (argv[i][0] != '-') {
            return usage(argv[0]);
        }
        edit.excluded.emplace_back(argv[i] + 1);
    }

    ReadBuffer list_buffer;
    std::string_view list;
    struct stat list_status {};
    if (const std::string error = read_file(list_path, list_buffer, list, list_status);
        !error.empty()) {
        std::fprintf(stderr, "tree_floor: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> paths;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find('\0', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (end > start) {
            paths.emplace_back(list.substr(start, end - start));
        }
        start = end + 1;
    }

    // The workers take the files in turn; each keeps its own buffers and its prepared files.
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<Prepared>> prepared(jobs);
    std::mutex errors_lock;
    std::vector<std::string> errors;
    auto work = [&](unsigned job) {
        ReadBuffer buffer;
        std::string_view contents;
        std::string edited;
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            struct stat st {};
            std::string error = read_file(paths[i], buffer, contents, st);
            if (error.empty() && edit_contents(contents, edit, edited)) {
                Prepared file{paths[i], paths[i] + ".tmp", st.st_dev};
                error = write_file(file.temporary, edited, st.st_mode & 07777);
                if (error.empty()) {
                    prepared[job].push_back(std::move(file));
                }
            }
            if (!error.empty()) {
                const std::lock_guard<std::mutex> hold(errors_lock);
                errors.push_back(std::move(error));
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned job = 1; job < jobs; ++job) {
        workers.emplace_back(work, job);
    }
    work(0);
    for (std::thread& worker : workers) {
        worker.join();
    }

    // One sync per file system, through one of its new files, before any rename.
    std::vector<dev_t> synced;
    for (const std::vector<Prepared>& files : prepared) {
        for (const Prepared& file : files) {
            if (!errors.empty()) {
                break;
            }
            if (std::find(synced.begin(), synced.end(), file.device) != synced.end()) {
                continue;
            }
            synced.push_back(file.device);
            const int fd = open(file.temporary.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || syncfs(fd) != 0) {
                errors.push_back(describe("cannot sync the file system of", file.temporary));
            }
            if (fd >= 0 && close(fd) != 0) {
                errors.push_back(describe("cannot close", file.temporary));
            }
        }
    }
    if (!errors.empty()) {
        for (const std::string& error : errors) {
            std::fprintf(stderr, "tree_floor: %s\n", error.c_str());
        }
        for (const std::vector<Prepared>& files : prepared) {
            for (const Prepared& file : files) {
                unlink(file.temporary.c_str());
            }
        }
        return 2;
    }
    int status = 0;
    for (const std::vector<Prepared>& files : prepared) {
        for (const Prepared& file : files) {
            if (rename(file.temporary.c_str(), file.path.c_str()) != 0) {
                std::fprintf(stderr, "tree_floor: %s\n",
                             describe("cannot rename", file.temporary).c_str());
                status = 2;
            }
        }
    }
    return status;
}
