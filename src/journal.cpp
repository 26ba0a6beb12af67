#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "atomic_file.h"

namespace linemorph {

namespace {

// The first line of a journal as this run writes it, and of the first format, which named files
// by device and inode alone; both are read.
constexpr std::string_view kMagic = "linemorph journal 2\n";
constexpr std::string_view kFirstMagic = "linemorph journal 1\n";

// FNV-1a, 64 bits: enough to tell a torn or garbled write from a whole one.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the entries of the folder that holds `path` durable; gives 0 or the error number.
int sync_folder_of(const std::string& path, FileCalls& calls) {
    UniqueFd fd;
    const int error = calls.open_folder(folder_of(path), fd);
    return error != 0 ? error : calls.sync(fd.get());
}

// Gives true when `entry` is as this tool writes one: an absolute target and the temporary paths
// formed from it. A journal is a list of files to swap and remove, so one whose paths were
// written by anything else is never acted on.
bool well_formed(const JournalEntry& entry) {
    return !entry.target.empty() && entry.target.front() == '/' &&
           entry.new_path == temporary_path(entry.target) &&
           entry.old_path == temporary_path(entry.target, TemporaryName::Old);
}

// Gives the last line of a journal of `count` entries whose bytes before it are `before`
// (without its line feed): the count, the length and the checksum, in decimal and hexadecimal.
std::string end_line(std::size_t count, std::string_view before) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(16, '0');
    std::uint64_t sum = checksum(before);
    for (std::size_t i = hex.size(); i-- > 0; sum >>= 4U) {
        hex[i] = kDigits[sum & 0xfU];
    }
    return "end " + std::to_string(count) + ' ' + std::to_string(before.size()) + ' ' + hex;
}

// The numbers of an entry's line: device and inode of the old and the new file (the first
// format), or device, inode, size, and modification time in seconds and nanoseconds of each.
constexpr std::size_t kFirstIds = 4;
constexpr std::size_t kIds = 10;

// Reads `count` decimal numbers parted by single spaces, the whole of `text`; gives false when
// it is not that.
bool parse_ids(std::string_view text, std::size_t count, std::uintmax_t (&ids)[kIds]) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (at == end || *at != ' ') {
                return false;
            }
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, ids[i]);
        if (error != std::errc() || next == at) {
            return false;
        }
        at = next;
    }
    return at == end;
}

// Reads a whole line ending in a line feed from `bytes` at `at`; gives false when there is none.
bool take_line(const std::string& bytes, std::size_t& at, std::string& line) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
        return false;
    }
    line = bytes.substr(at, end - at);
    at = end + 1;
    return true;
}

// Reads a path ending in a NUL from `bytes` at `at`; gives false when there is none.
bool take_path(const std::string& bytes, std::size_t& at, std::string& path) {
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) {
        return false;
    }
    path = bytes.substr(at, end - at);
    at = end + 1;
    return true;
}

// What a look at a path found: the file a journal names, something else (or nothing), or no
// answer (the look failed: the path may still name the file, and must not be taken for changed).
enum class Found { File, Else, Unknown };

// Looks at `path` itself for `file`; sets `error` when the look fails.
Found look(FileCalls& calls, const std::string& path, const JournalFile& file, int& error) {
    struct stat found {};
    if (path.empty()) {
        return Found::Else;
    }
    if (const int failed = calls.status(path, found)) {
        if (failed == ENOENT || failed == ENOTDIR) {
            return Found::Else;
        }
        error = failed;
        return Found::Unknown;
    }
    if (found.st_dev != file.device || found.st_ino != file.inode) {
        return Found::Else;
    }
    return file.size < 0 ||
                   (found.st_size == file.size && found.st_mtim.tv_sec == file.mtime.tv_sec &&
                    found.st_mtim.tv_nsec == file.mtime.tv_nsec)
               ? Found::File
               : Found::Else;
}

// Removes `path` when it still names `file`; gives 0 or the error number (of the look, too).
int remove_if_named(FileCalls& calls, const std::string& path, const JournalFile& file) {
    int error = 0;
    switch (look(calls, path, file, error)) {
        case Found::Unknown:
            return error;
        case Found::Else:
            return 0;
        case Found::File:
            break;
    }
    error = calls.unlink(path);
    return error == ENOENT ? 0 : error;
}

// Puts the old file of `entry` back at its path; gives the failures (none: done).
void put_back(const JournalEntry& entry, const std::string& journal, FileCalls& calls,
              std::vector<Failure>& failures, bool& keep_journal, std::size_t& done) {
    int error = 0;
    const auto failed = [&](int number) {
        failures.push_back({FailureKind::RecoverFailed, number, entry.target, journal});
        keep_journal = true;
    };
    const Found holds_new = look(calls, entry.target, entry.new_file, error);
    if (holds_new == Found::Unknown) {
        return failed(error);
    }
    if (holds_new == Found::File) {
        const Found at_new_path = look(calls, entry.new_path, entry.old_file, error);
        const Found at_old_path = at_new_path == Found::File
                                      ? Found::Else
                                      : look(calls, entry.old_path, entry.old_file, error);
        if (at_new_path == Found::Unknown || at_old_path == Found::Unknown) {
            return failed(error);
        }
        if (at_new_path == Found::File) {
            if (const int moved = calls.exchange(entry.new_path, entry.target)) {
                return failed(moved);
            }
        } else if (at_old_path == Found::File) {
            if (const int moved = calls.rename(entry.old_path, entry.target)) {
                return failed(moved);
            }
        } else {
            return failed(ENOENT);  // the old file is nowhere this run could have left it
        }
    } else {
        const Found holds_old = look(calls, entry.target, entry.old_file, error);
        if (holds_old == Found::Unknown) {
            return failed(error);
        }
        if (holds_old == Found::Else) {
            // Someone else's file stands at the path now: it stays. The old content, where the
            // run left it at the temporary path, gets the second name that no run clears as a
            // leftover, and the message says where it is.
            // Where that cannot be done, or not known, the journal stays: the next run must not
            // clear the old content at the temporary path as a leftover.
            std::string kept_at;
            const Found at_old_path = look(calls, entry.old_path, entry.old_file, error);
            if (at_old_path == Found::Unknown) {
                return failed(error);
            }
            if (at_old_path == Found::File) {
                kept_at = entry.old_path;
            } else {
                const Found at_new_path = look(calls, entry.new_path, entry.old_file, error);
                if (at_new_path == Found::Unknown) {
                    return failed(error);
                }
                if (at_new_path == Found::File) {
                    if (const int linked = calls.link(entry.new_path, entry.old_path)) {
                        return failed(linked);
                    }
                    (void)calls.unlink(entry.new_path);
                    kept_at = entry.old_path;
                }
            }
            failures.push_back({FailureKind::RecoverChanged, 0, entry.target, journal, kept_at});
            return;
        }
    }
    // The old file stands at its path: what is left at the temporary paths goes, the new file
    // and any other name of the old one (an undo stopped half way leaves one at either).
    for (const auto& [path, file] : {std::make_pair(&entry.new_path, &entry.new_file),
                                     std::make_pair(&entry.new_path, &entry.old_file),
                                     std::make_pair(&entry.old_path, &entry.old_file)}) {
        if (const int removed = remove_if_named(calls, *path, *file)) {
            return failed(removed);
        }
    }
    ++done;
}

// Completes the edit of `entry`: the new file stands at its path, the old one goes.
void complete(const JournalEntry& entry, const std::string& journal, FileCalls& calls,
              std::vector<Failure>& failures, bool& keep_journal, std::size_t& done) {
    int error = 0;
    const Found holds_new = look(calls, entry.target, entry.new_file, error);
    if (holds_new == Found::Unknown) {
        failures.push_back({FailureKind::RecoverFailed, error, entry.target, journal});
        keep_journal = true;
        return;
    }
    if (holds_new == Found::Else) {
        failures.push_back({FailureKind::RecoverChanged, 0, entry.target, journal});
        return;
    }
    error = remove_if_named(calls, entry.new_path, entry.old_file);
    const std::string* failed = &entry.new_path;
    if (error == 0) {
        error = remove_if_named(calls, entry.old_path, entry.old_file);
        failed = &entry.old_path;
    }
    if (error != 0) {
        failures.push_back({FailureKind::RecoverFailed, error, *failed, journal});
        keep_journal = true;
        return;
    }
    ++done;
}

// What stands at a journal's path where this run could not create its own.
enum class Standing { Gone, Held, Pending, NotAJournal };

// Looks at the file at a journal's `path`, which another run made after this run's look for one:
// a journal that a living run holds under its lock, one that no run holds (a dead run's, pending
// recovery), or no journal at all. A run that has just created its journal locks it a moment
// later, so an empty one found unlocked is looked at again for a while before it is taken for a
// dead run's.
Standing look_at_existing(const std::string& path) {
    constexpr int kLooks = 20;  // 100 ms in all
    constexpr struct timespec kPause = {0, 5L * 1000 * 1000};
    for (int attempt = 1;; ++attempt) {
        const UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            return errno == ENOENT ? Standing::Gone : Standing::NotAJournal;
        }
        struct stat found {};
        if (::fstat(fd.get(), &found) != 0 || !S_ISREG(found.st_mode)) {
            return Standing::NotAJournal;
        }
        int locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
        while (locked != 0 && errno == EINTR) {
            locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
        }
        if (locked != 0) {
            return errno == EWOULDBLOCK ? Standing::Held : Standing::NotAJournal;
        }
        if (found.st_size > 0 || attempt == kLooks) {
            return Standing::Pending;
        }
        (void)::nanosleep(&kPause, nullptr);  // cut short by a signal: only a shorter wait
    }
}

}  // namespace

std::string current_folder() {
    std::string folder(4096, '\0');
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        folder.resize(folder.size() * 2);
    }
    folder.resize(folder.find('\0'));
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::string absolute_path(const std::string& path, const std::string& folder) {
    if ((!path.empty() && path.front() == '/') || folder.empty()) {
        return path;
    }
    return folder + path;
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    return absolute_path(path, current_folder());
}

std::string journal_path(const std::string& given) {
    return absolute_path(given.empty() ? std::string(kJournalName) : given);
}

JournalFile journal_file(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

std::string journal_bytes(const std::vector<JournalEntry>& entries) {
    std::string bytes(kMagic);
    const auto number = [&bytes](auto value) {
        bytes += ' ';
        bytes += std::to_string(static_cast<std::uintmax_t>(value));
    };
    for (const JournalEntry& entry : entries) {
        bytes += 'E';
        for (const JournalFile* file : {&entry.old_file, &entry.new_file}) {
            number(file->device);
            number(file->inode);
            number(file->size);
            number(file->mtime.tv_sec);
            number(file->mtime.tv_nsec);
        }
        bytes += '\n';
        for (const std::string* path : {&entry.target, &entry.new_path, &entry.old_path}) {
            bytes += *path;
            bytes += '\0';
        }
        bytes += '\n';
    }
    bytes += end_line(entries.size(), bytes) + '\n';
    return bytes;
}

bool parse_journal(const std::string& bytes, JournalState& state,
                   std::vector<JournalEntry>& entries) {
    entries.clear();
    state = JournalState::Torn;
    const bool first_format = bytes.compare(0, kFirstMagic.size(), kFirstMagic) == 0;
    if (!first_format && bytes.compare(0, kMagic.size(), kMagic) != 0) {
        // A journal cut short within its first line is torn; anything else is not ours.
        return bytes.size() < kMagic.size() && kMagic.compare(0, bytes.size(), bytes) == 0;
    }
    const std::size_t count = first_format ? kFirstIds : kIds;
    std::size_t at = kMagic.size();
    std::string line;
    while (take_line(bytes, at, line)) {
        if (line.compare(0, 2, "E ") == 0) {
            JournalEntry entry;
            std::uintmax_t ids[kIds] = {};
            if (!parse_ids(std::string_view(line).substr(2), count, ids) ||
                !take_path(bytes, at, entry.target) || !take_path(bytes, at, entry.new_path) ||
                !take_path(bytes, at, entry.old_path) || at >= bytes.size() || bytes[at] != '\n') {
                break;  // torn within an entry
            }
            ++at;
            if (first_format) {
                entry.old_file = {static_cast<dev_t>(ids[0]), static_cast<ino_t>(ids[1])};
                entry.new_file = {static_cast<dev_t>(ids[2]), static_cast<ino_t>(ids[3])};
            } else {
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::uintmax_t* file_ids = ids + 5 * i;
                    JournalFile& file = i == 0 ? entry.old_file : entry.new_file;
                    file.device = static_cast<dev_t>(file_ids[0]);
                    file.inode = static_cast<ino_t>(file_ids[1]);
                    file.size = static_cast<off_t>(file_ids[2]);
                    file.mtime.tv_sec = static_cast<time_t>(file_ids[3]);
                    file.mtime.tv_nsec = static_cast<long>(file_ids[4]);
                }
            }
            entries.push_back(std::move(entry));
            continue;
        }
        const std::size_t length = at - line.size() - 1;
        if (line != end_line(entries.size(), std::string_view(bytes).substr(0, length))) {
            break;  // torn, or garbled: never taken for a whole journal
        }
        state = bytes.compare(at, std::string::npos, kCommitMark) == 0 ? JournalState::Marked
                                                                       : JournalState::Written;
        break;
    }
    return std::all_of(entries.begin(), entries.end(), well_formed);
}

Journal::Journal(std::string path, FileCalls& calls) : path_(std::move(path)), calls_(calls) {}

std::optional<Failure> Journal::begin(const std::vector<JournalEntry>& entries) {
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts && !fd_; ++attempt) {
        UniqueFd fd(::open(path_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd && errno == EEXIST) {
            // Another run made its journal after this run looked for one: this run stops as
            // its look would have stopped it, and that journal stays as it is. Stopping is the
            // cautious choice for a dead run's journal too: this run's files are prepared, and
            // recovering now would move files under its feet.
            switch (look_at_existing(path_)) {
                case Standing::Gone:
                    continue;  // its run finished meanwhile: try again
                case Standing::Held:
                    return Failure{FailureKind::JournalHeld, 0, path_, {}};
                case Standing::Pending:
                    return Failure{FailureKind::JournalPending, 0, path_, {}};
                case Standing::NotAJournal:
                    return Failure{FailureKind::JournalInvalid, 0, path_, {}};
            }
        }
        if (!fd) {
            return Failure{FailureKind::JournalCreate, errno, path_, {}};
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                (void)calls_.unlink(path_);
                return Failure{FailureKind::JournalCreate, error, path_, {}};
            }
        }
        // Another run that took the new, empty file for a dead run's journal may have removed
        // it before the lock was ours: then start again.
        struct stat created {};
        if (::fstat(fd.get(), &created) == 0 && path_names(path_, created)) {
            fd_ = std::move(fd);
        }
    }
    if (!fd_) {
        return Failure{FailureKind::JournalCreate, EEXIST, path_, {}};
    }
    const std::string bytes = journal_bytes(entries);
    unmarked_size_ = static_cast<off_t>(bytes.size());
    int error = write_all(fd_.get(), bytes);
    if (error == 0) {
        error = calls_.sync(fd_.get());
    }
    // The journal's name must be durable before the first rename, or a machine that stops would
    // leave renamed files with no journal to put them back.
    if (error == 0) {
        error = sync_folder_of(path_, calls_);
    }
    if (error != 0) {
        (void)end();
        return Failure{FailureKind::JournalWrite, error, path_, {}};
    }
    return std::nullopt;
}

Mark Journal::mark(std::optional<Failure>& failure) {
    int error = write_all(fd_.get(), kCommitMark);
    if (error == 0) {
        error = calls_.sync(fd_.get());
    }
    if (error == 0) {
        return Mark::Made;
    }
    failure = Failure{FailureKind::JournalWrite, error, path_, {}};
    // A mark whose sync failed may still be read back, and on disk after all: undoing the edit is
    // safe only once the journal is sure to say unmarked.
    if (::ftruncate(fd_.get(), unmarked_size_) == 0 && calls_.sync(fd_.get()) == 0) {
        return Mark::NotMade;
    }
    return Mark::Unknown;
}

std::optional<Failure> Journal::end() {
    if (!fd_) {
        return std::nullopt;
    }
    const int error = calls_.unlink(path_);  // still locked: no other run has taken it
    fd_.reset();
    if (error != 0) {
        return Failure{FailureKind::JournalKept, error, path_, {}};
    }
    return std::nullopt;
}

std::vector<Failure> recover_pending(const std::string& path, Pending what, FileCalls& calls) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return {};
        }
        // A symbolic link (ELOOP; EMLINK on FreeBSD) is never followed: not a journal of ours.
        if (errno == ELOOP || errno == EMLINK) {
            return {{FailureKind::JournalInvalid, 0, path, {}}};
        }
        return {{FailureKind::RecoverFailed, errno, path, path}};
    }
    struct stat found {};
    if (::fstat(fd.get(), &found) != 0) {
        return {{FailureKind::RecoverFailed, errno, path, path}};
    }
    // Only a journal as this tool makes one is trusted: a regular file of the user's own, private
    // and of one name. Anyone else's file at the path could name any file to swap or remove.
    if (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid() || (found.st_mode & 077) != 0 ||
        found.st_nlink != 1) {
        return {{FailureKind::JournalInvalid, 0, path, {}}};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return what == Pending::Report
                       ? std::vector<Failure>{}
                       : std::vector<Failure>{{FailureKind::JournalHeld, 0, path, {}}};
        }
        return {{FailureKind::RecoverFailed, errno, path, path}};
    }
    if (!path_names(path, found)) {
        return {};  // its run finished and removed it meanwhile
    }
    std::string bytes;
    if (const int error = read_all(fd.get(), bytes)) {
        return {{FailureKind::RecoverFailed, error, path, path}};
    }
    JournalState state = JournalState::Torn;
    std::vector<JournalEntry> entries;
    if (!parse_journal(bytes, state, entries)) {
        return {{FailureKind::JournalInvalid, 0, path, {}}};
    }
    if (state == JournalState::Torn && entries.empty()) {
        // Cut short before it named any file: nothing to put back, nor to say.
        if (what == Pending::Recover) {
            (void)calls.unlink(path);
        }
        return {};
    }
    if (what == Pending::Report) {
        return {{FailureKind::RecoveryPending, 0, path, {}}};
    }
    std::vector<Failure> failures;
    bool keep_journal = false;
    std::size_t done = 0;
    std::set<std::string> folders;
    for (const JournalEntry& entry : entries) {
        if (state == JournalState::Marked) {
            complete(entry, path, calls, failures, keep_journal, done);
        } else {
            put_back(entry, path, calls, failures, keep_journal, done);
        }
        folders.insert(folder_of(entry.target));
    }
    // What was put back is made durable before the journal that tells how goes; where it cannot
    // be, the journal stays for the next run.
    for (const std::string& folder : folders) {
        UniqueFd folder_fd;
        if (calls.open_folder(folder, folder_fd) != 0 || calls.sync(folder_fd.get()) != 0) {
            keep_journal = true;
        }
    }
    if (!keep_journal) {
        if (const int error = calls.unlink(path)) {
            failures.push_back({FailureKind::RecoverFailed, error, path, path});
        } else {
            (void)sync_folder_of(path, calls);  // a journal back after a crash finds all done
        }
    }
    failures.push_back({FailureKind::Recovered, static_cast<int>(done), path,
                        state == JournalState::Marked ? "completed" : "put back"});
    return failures;
}

}  // namespace linemorph
