#include "list_prepare.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "parallel.h"
#include "platform.h"
#include "stream_rewrite.h"

namespace linemorph {

namespace {

// Gives true when the parts of `output`, one after another, are exactly `line`'s bytes.
bool same_bytes(std::string_view line, const LineOutput& output) {
    for (const std::string_view part : output.pieces()) {
        if (line.substr(0, part.size()) != part) {
            return false;
        }
        line.remove_prefix(part.size());
    }
    return line.empty();
}

// Receives a rewritten stream only to learn whether any line's bytes change: it stops the read at
// the first line that does. A line rewritten into its own bytes (a replacement equal to the
// search string) is no change.
class ChangeProbe final : public RewriteSink {
  public:
    int keep(std::string_view /*lines*/) override { return 0; }
    int change(std::string_view line, const LineOutput& output) override {
        if (same_bytes(line, output)) {
            return 0;
        }
        changed_ = true;
        return ECANCELED;  // not an error: ends the read
    }
    int release() override { return 0; }
    int finish() override { return 0; }
    bool changed() const { return changed_; }

  private:
    bool changed_ = false;
};

// Reads the first block of the file open at `input` into `head`: as many bytes as it held when
// opened and one more, up to a block, so that a file that fits is known to be read whole without
// a read that finds its end. Gives 0 or the error number.
int read_head(const InputFile& input, FileHead& head) {
    const auto size = static_cast<std::size_t>(std::max<off_t>(input.status.st_size, 0));
    const std::size_t wanted = std::min(size + 1, kDefaultBlockSize);
    head.bytes.reset(new char[wanted]);
    ssize_t got;
    do {
        got = ::read(input.fd.get(), head.bytes.get(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    head.size = static_cast<std::size_t>(got);
    head.whole = head.size == size && head.size < wanted;
    return 0;
}

// Gives true when `head` holds a NUL byte among its first kBinaryProbeSize bytes.
bool looks_binary(const FileHead& head) {
    return std::memchr(head.bytes.get(), '\0', std::min(head.size, kBinaryProbeSize)) != nullptr;
}

// Gives true when `failure` is another run's hold on a listed file: the file itself under the
// exclusive lock of a run that is putting it in place, or its temporary path under the lock of a
// run that is writing it.
bool held_by_another_run(const Failure& failure) {
    return (failure.kind == FailureKind::OpenInput || failure.kind == FailureKind::OpenTemp) &&
           failure.error == EWOULDBLOCK;
}

// Waits a bounded time for the run that holds the temporary file at `temp` to let it go, where
// waiting cannot leave two runs each waiting for the other: a run waits only for a run with a
// higher process number, and gives way to one with a lower number, which in turn waits for it.
// A holder that cannot be named (the system does not tell, or the file is not locked yet) is
// looked for a moment, then given way to. Gives true when the file was let go meanwhile (prepare
// again); false when this run is to give way.
bool outwait_holder(const std::string& temp) {
    const UniqueFd fd(
        ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT;  // let go already
    }
    constexpr int kPauses = 400;        // 2 s in all for a holder that is to be waited for
    constexpr int kUnknownPauses = 10;  // 50 ms for one that cannot be named
    constexpr struct timespec kPause = {0, 5L * 1000 * 1000};
    for (int pause = 0, unknown = 0; pause < kPauses; ++pause) {
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const pid_t holder = lock_holder(fd.get());
        if ((holder != 0 && holder < ::getpid()) || (holder == 0 && ++unknown > kUnknownPauses)) {
            return false;
        }
        (void)::nanosleep(&kPause, nullptr);
    }
    return false;
}

}  // namespace

Failure as_listed(Failure failure, const std::string& path) {
    if (held_by_another_run(failure)) {
        return Failure{FailureKind::EditedElsewhere, 0, path, {}};
    }
    return failure;
}

std::optional<Failure> probe_file(const std::string& path, PathLook look, const Rule& rule,
                                  LinkHandling links, BinaryFiles binary, LockPatience& patience,
                                  InputFile& input, FileHead& head, Probe& result) {
    if (auto failure = open_input(path, input, patience, look)) {
        return failure;
    }
    if (const int error = read_head(input, head)) {
        return Failure{FailureKind::ReadInput, error, path, {}};
    }
    if (binary == BinaryFiles::Skip && looks_binary(head)) {
        result = Probe::Binary;
        return std::nullopt;
    }
    ChangeProbe probe;
    const auto failed =
        scan_lines(input.fd.get(), rule, kDefaultBlockSize, probe, nullptr,
                   ReadAhead{std::string_view(head.bytes.get(), head.size), head.whole});
    if (failed && !probe.changed()) {
        return Failure{FailureKind::ReadInput, failed->error, path, {}};
    }
    result = probe.changed() ? Probe::Changes : Probe::Unchanged;
    // A link put in the file's place after it was opened is found at the commit, which checks that
    // the path still names the very file read.
    if (result == Probe::Changes && links == LinkHandling::Replace && input.through_link) {
        return Failure{FailureKind::LinkInList, 0, path, {}};
    }
    return std::nullopt;
}

std::optional<Failure> probe_changes(const std::string& path, const Rule& rule,
                                     FileChanges& changes) {
    InputFile input;
    if (auto failure = open_input(path, input)) {
        return failure;
    }
    ChangeProbe probe;
    const auto failed = scan_lines(input.fd.get(), rule, kDefaultBlockSize, probe);
    if (failed && !probe.changed()) {
        return Failure{FailureKind::ReadInput, failed->error, path, {}};
    }
    changes = probe.changed() ? FileChanges::Some : FileChanges::None;
    return std::nullopt;
}

std::vector<Failure> in_list_order(std::vector<ListedFailure> listed) {
    std::sort(listed.begin(), listed.end(),
              [](const ListedFailure& a, const ListedFailure& b) { return a.index < b.index; });
    std::vector<Failure> failures(listed.size());
    std::transform(listed.begin(), listed.end(), failures.begin(),
                   [](ListedFailure& one) { return std::move(one.failure); });
    return failures;
}

std::size_t open_prepared_budget(rlim_t limit, unsigned jobs) {
    // Each thread may hold a file it reads, the temporary file it writes and its duplicate, and
    // a leftover or a holder it looks at; the run holds its standard streams, the file systems'
    // handles, the journal and a folder it syncs.
    const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(jobs);
    if (limit == RLIM_INFINITY) {
        return kMostOpenPrepared;
    }
    if (limit <= reserve) {
        return 0;
    }
    return std::min<rlim_t>((limit - reserve) / 2, kMostOpenPrepared);
}

std::vector<ListedFailure> prepare_listed_files(const ListTargets& targets, const Rule& rule,
                                                SyncStep sync, unsigned jobs, BinaryFiles binary,
                                                std::size_t keep_open, ListTally* tally,
                                                std::vector<ListedRewrite>& prepared) {
    const std::vector<std::string>& paths = targets.paths();
    const std::vector<std::size_t>& order = targets.order();
    ChangeCounts* const counts = tally != nullptr ? &tally->changes : nullptr;
    std::mutex mutex;
    std::vector<ListedFailure> failures;
    LockPatience patience;
    // Set once another run is found holding a listed file, or the descriptors run out: this run
    // then backs off at once, preparing no more files and letting go of those it prepared, so
    // that another run, which may be waiting for one of them, can finish.
    std::atomic<bool> backing_off{false};
    std::atomic<std::size_t> kept_open{0};
    run_in_parallel(order.size(), jobs, [&](std::size_t k) {
        if (backing_off.load()) {
            return;
        }
        const std::size_t index = order[k];
        const std::string& path = paths[index];
        std::optional<Failure> failure;
        std::unique_ptr<PreparedRewrite> rewrite;
        try {
            Probe probe = Probe::Unchanged;
            InputFile input;
            FileHead head;
            failure = targets.failure(index);
            if (!failure) {
                failure = probe_file(path, targets.look(index), rule, targets.links(), binary,
                                     patience, input, head, probe);
            }
            if (!failure && probe == Probe::Binary && tally != nullptr) {
                tally->binary_skipped.fetch_add(1);
            }
            if (!failure && probe == Probe::Changes) {
                failure = targets.listed_conflict(index);
            }
            if (!failure && probe == Probe::Changes) {
                // The file stays open and locked from its first read to the end of the run.
                rewrite = std::make_unique<PreparedRewrite>(path);
                rewrite->input = std::move(input);
                // What stands at the temporary path is cleared as a leftover only when it is no
                // link on a listed chain and no other name of a listed file.
                rewrite->temp.never_clear(&targets.kept());
                // Past the files that may stay open, each is closed once prepared.
                const bool release = kept_open.fetch_add(1) >= keep_open;
                if (release) {
                    rewrite->temp.release_when_prepared();
                }
                // Unless the probe read it whole, the file is read again from its start: the probe
                // may have read past its first block.
                failure = prepare_rewrite(path, *rewrite, rule, sync, kDefaultBlockSize, counts,
                                          head.whole_file());
                if (failure && failure->kind == FailureKind::OpenTemp &&
                    failure->error == EWOULDBLOCK && outwait_holder(failure->path)) {
                    rewrite = std::make_unique<PreparedRewrite>(path);
                    rewrite->temp.never_clear(&targets.kept());
                    if (release) {
                        rewrite->temp.release_when_prepared();
                    }
                    failure =
                        prepare_rewrite(path, *rewrite, rule, sync, kDefaultBlockSize, counts);
                }
            }
        } catch (const std::bad_alloc&) {
            failure = Failure{FailureKind::ReadInput, ENOMEM, path, {}};
        }
        if (failure) {
            rewrite.reset();  // removes its temporary file
            const bool held = held_by_another_run(*failure);
            // Out of descriptors, no later file can be prepared either: said once, not for each.
            const bool exhausted = failure->error == EMFILE || failure->error == ENFILE;
            const std::lock_guard<std::mutex> lock(mutex);
            if (!(exhausted && backing_off.load())) {
                failures.push_back({index, as_listed(std::move(*failure), path)});
            }
            if (held || exhausted) {
                backing_off.store(true);
                prepared.clear();  // removes every temporary file
            }
        } else if (rewrite) {
            if (rewrite->temp.released()) {
                rewrite->release();  // the input too
            }
            const std::lock_guard<std::mutex> lock(mutex);
            if (!backing_off.load()) {
                prepared.push_back({index, std::move(rewrite)});
            }
        }
    });
    std::sort(prepared.begin(), prepared.end(),
              [](const ListedRewrite& a, const ListedRewrite& b) { return a.index < b.index; });
    return failures;
}

}  // namespace linemorph
