#include "file_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "fd_io.h"

namespace linemorph {

namespace {

// Gives the folder part of `path` as the system resolves it ("." for a bare name) and the last
// component, which may be empty (a path ending in '/').
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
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

const std::string& EntryKeys::key(const std::string& path) {
    // An entry is its folder's device and inode numbers and its name in that folder.
    auto [folder, name] = split_path(path);
    auto known = folder_keys_.find(folder);
    if (known == folder_keys_.end()) {
        struct stat status {};
        std::string folder_key =
            ::stat(folder.c_str(), &status) == 0
                ? std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + '/'
                : std::string("?") + folder;  // compared as written
        known = folder_keys_.emplace(std::move(folder), std::move(folder_key)).first;
    }
    key_.assign(known->second).append(name);
    return key_;
}

std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths) {
    EntryKeys keys;
    return distinct_entries(paths, keys);
}

std::vector<std::size_t> distinct_entries(const std::vector<std::string>& paths, EntryKeys& keys) {
    std::unordered_set<std::string> seen;
    std::vector<std::size_t> distinct;
    distinct.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty()) {
            distinct.push_back(i);  // names no entry: each fails on its own
            continue;
        }
        if (seen.insert(keys.key(paths[i])).second) {
            distinct.push_back(i);
        }
    }
    return distinct;
}

}  // namespace linemorph
