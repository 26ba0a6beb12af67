#include "file_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd_io.h"

namespace linemorph {

namespace {

// Gives the folder part of `path` as the system resolves it ("." for a bare name) and the last
// component, which may be empty (a path ending in '/').
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {".", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::vector<std::string> split_file_list(std::string_view bytes, ListForm form) {
    const char separator = form == ListForm::NulSeparated ? '\0' : '\n';
    std::vector<std::string> paths;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find(separator);
        paths.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    }
    return paths;
}

std::optional<Failure> read_file_list(const ListSource& source, std::vector<std::string>& paths) {
    const bool standard_input = source.path == "-";
    const std::string name = standard_input ? "standard input" : source.path;
    UniqueFd opened;
    if (!standard_input) {
        opened.reset(::open(source.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!opened) {
            return Failure{FailureKind::ReadList, errno, name, {}};
        }
    }
    std::string bytes;
    if (const int error = read_all(standard_input ? STDIN_FILENO : opened.get(), bytes)) {
        return Failure{FailureKind::ReadList, error, name, {}};
    }
    // A path cannot hold a NUL byte: one in a list of lines would cut its entry short, and the
    // file named by the part before it, some other file, would be edited.
    if (source.form == ListForm::LineSeparated && bytes.find('\0') != std::string::npos) {
        return Failure{FailureKind::NulInList, 0, name, {}};
    }
    paths = split_file_list(bytes, source.form);
    return std::nullopt;
}

EntryName EntryKeys::entry(std::string_view path) {
    // An entry is its folder's device and inode numbers and its name in that folder. A list names
    // its paths folder by folder, so the folder of the path before is asked first.
    const auto [folder, name] = split_path(path);
    if (has_last_ && folder == last_spelling_) {
        return {last_folder_, name};
    }
    spelling_.assign(folder);
    auto known = by_spelling_.find(spelling_);
    if (known == by_spelling_.end()) {
        std::uint32_t number = folders_;
        struct stat status {};
        if (::stat(spelling_.c_str(), &status) == 0) {
            const auto [found, added] =
                by_identity_.emplace(std::make_pair(status.st_dev, status.st_ino), folders_);
            number = found->second;
            if (added) {
                folders_found_.emplace_back(status.st_dev, spelling_);
                ++folders_;
            }
        } else {
            ++folders_;  // compared as written: a number of its own
        }
        known = by_spelling_.emplace(spelling_, number).first;
    }
    last_spelling_.assign(folder);
    last_folder_ = known->second;
    has_last_ = true;
    return {known->second, name};
}

std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths) {
    EntryKeys keys;
    EntrySet seen;
    return distinct_entries(paths, keys, seen);
}

std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths, EntryKeys& keys,
                                          EntrySet& seen) {
    std::vector<std::size_t> distinct;
    distinct.reserve(paths.size());
    seen.reserve(seen.size() + paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty()) {
            distinct.push_back(i);  // names no entry: each fails on its own
            continue;
        }
        if (seen.insert(keys.entry(paths[i])).second) {
            distinct.push_back(i);
        }
    }
    return distinct;
}

}  // namespace linemorph
