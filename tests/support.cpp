/*
 * Test helpers: temporary directories removed with their contents, byte-exact file reading and
 * writing, lookup of programs on PATH, and checks for root, a working strace or setpriv that give
 * an empty string when met and a reason otherwise. run_tool builds the command, forks through
 * start_process with a prepare step that runs in the child before execv, reads both output pipes
 * with poll until both close or a deadline passes, and then reaps the child. calls_in turns an
 * strace log into call names. Problems are reported through GoogleTest failures rather than
 * exceptions.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace linemorph::testing {

// TMPDIR is used when set and not empty, else /tmp.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/linemorph-test-XXXXXX";
    // mkdtemp rewrites the six X's in place inside the string's buffer; when it fails, the failure
    // is recorded and path_ keeps the unreplaced pattern.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; whatever cannot be removed is
    // left behind.
    std::filesystem::remove_all(path_, ignored);
}

std::set<std::string> TempDir::names() const {
    std::set<std::string> names;
    // Only file names are kept, sorted by the set; the iterator yields no "." or "..".
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string read_file(const std::string& path) {
    // Binary mode, so line feeds, carriage returns and NUL bytes come back exactly as stored.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    // The open mode applies only when the file is created and is cut by the umask, so the fchmod
    // below sets the exact mode, on an existing file too; a failing ASSERT returns from this
    // function only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << "cannot create " << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::close(fd), 0);
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::string tool_path() {
    return LINEMORPH_BINARY;
}

std::string find_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    // PATH is split at each ':' and the first executable candidate wins; an empty string means
    // none was found.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string usable_strace() {
    // The lambda runs once per process: strace must exist and also trace a run of true, which
    // fails where tracing is not allowed.
    static const std::string usable = [] {
        const std::string strace = find_program("strace");
        if (strace.empty() || shell("'" + strace + "' -o /dev/null true 2>/dev/null") != 0) {
            return std::string();
        }
        return strace;
    }();
    return usable;
}

std::string missing_root(const std::string& purpose) {
    return is_root() ? "" : "needs root " + purpose;
}

std::string missing_strace(const std::string& purpose) {
    return usable_strace().empty() ? "needs strace, allowed to trace (ptrace), " + purpose : "";
}

std::string missing_setpriv() {
    return is_root() && !find_program("setpriv").empty()
               ? ""
               : "needs root and setpriv to run the tool as an unprivileged user";
}

pid_t start_process(const std::vector<std::string>& command, const std::function<int()>& prepare) {
    // execv takes non-const char*, so the words are copied and argv points into the copy, which
    // stays alive until the exec.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Runs in the child; its nonzero result becomes the exit status, and 127 means the exec
        // itself failed; argv[0] must be a path, as execv does no PATH search.
        if (const int status = prepare(); status != 0) {
            ::_exit(status);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    // Waits again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // Gives -1 when the shell did not exit normally, such as when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return out;
    }
    char chunk[4096];
    // Only standard output is read; the exit status from pclose is dropped.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        out.append(chunk, got);
    }
    ::pclose(pipe);
    return out;
}

namespace {

// Reads what is ready on `fd` into `into`; gives false at its end.
bool drain(int fd, std::string& into) {
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
        into.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted read counts as still open; end of file or any other error closes the pipe.
    return got < 0 && errno == EINTR;
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> command = options.prefix;
    command.push_back(options.binary.empty() ? tool_path() : options.binary);
    command.insert(command.end(), args.begin(), args.end());

    int out_pipe[2];
    int err_pipe[2];
    RunResult result;
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // Each pipe's read ends and original write ends are closed here, and the parent closes its
    // write ends next, so only the tool holds the write ends and its exit brings end of file to
    // the poll loop. Codes 120 to 124 tell which setup step failed.
    const pid_t pid = start_process(command, [&] {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (!options.stdin_path.empty()) {
            const int in = ::open(options.stdin_path.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) {
                return 124;
            }
            ::close(in);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            return 120;
        }
        // For file size and address space, soft and hard limits are both set to the value;
        // RLIM_INFINITY leaves that limit as inherited.
        for (const auto& [resource, value] : {std::pair{RLIMIT_FSIZE, options.file_size_limit},
                                              std::pair{RLIMIT_AS, options.memory_limit}}) {
            const struct rlimit limit = {value, value};
            if (value != RLIM_INFINITY && ::setrlimit(resource, &limit) != 0) {
                return 121;
            }
        }
        // Only the soft limit: reaching it sends SIGXCPU, reaching the hard one SIGKILL.
        if (options.cpu_time_limit != RLIM_INFINITY) {
            struct rlimit cpu {};
            if (::getrlimit(RLIMIT_CPU, &cpu) != 0) {
                return 121;
            }
            cpu.rlim_cur = options.cpu_time_limit;
            if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
                return 121;
            }
        }
        // The tool must deal with the limits itself, and see the signals that end a run as a
        // terminal would send them. Resetting a signal that cannot be caught, or that the C
        // library keeps for itself, fails harmlessly.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
#ifdef SIGRTMAX
        const int last_signal = SIGRTMAX;
#else
        const int last_signal = NSIG - 1;
#endif
        for (int signal_number = 1; signal_number <= last_signal; ++signal_number) {
            (void)::sigaction(signal_number, &default_action, nullptr);
        }
        // The signal mask survives fork and exec, so every signal the test runner blocked is
        // unblocked for the tool.
        sigset_t none;
        sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
            return 122;
        }
        // Closed after the redirections, so closing 0, 1 or 2 leaves the tool with that standard
        // stream closed.
        for (const int fd : options.closed_descriptors) {
            if (::close(fd) != 0) {
                return 123;
            }
        }
        return 0;
    });
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }

    // One deadline for the whole run, not for each poll.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up with nothing left to read makes drain see end of file; a closed entry's fd
            // becomes -1, which poll then skips.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !drain(fds[i].fd, *sinks[i])) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    const int status = wait_status(pid);
    // An exit code as it is, or 128 plus the signal number, as a shell reports it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

std::vector<StraceCall> calls_in(const std::string& log) {
    std::vector<StraceCall> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Skips a leading process id and its spaces: in "123  openat(AT_FDCWD, ...)" the name is
        // "openat"; lines without '(' and the "---" signal and "+++" exit lines are dropped.
        const std::size_t name_start = line.find_first_not_of("0123456789 ");
        const std::size_t paren = line.find('(', name_start);
        if (name_start == std::string::npos || paren == std::string::npos ||
            line.compare(name_start, 3, "---") == 0 || line.compare(name_start, 3, "+++") == 0) {
            continue;
        }
        calls.push_back({line.substr(name_start, paren - name_start), line});
    }
    return calls;
}

bool is_root() {
    return ::geteuid() == 0;
}

}  // namespace linemorph::testing
