// Where an open folder really is, from the handle's own path and the mount table (/proc/self/mountinfo): a
// bind mount shows a folder of a file system somewhere else, and its table entry says which folder ("root").
#include "runs/mount_paths_posix.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vorelin {
namespace {

struct Mount {
    std::string device;  // major:minor
    std::string root;    // the folder of the file system shown at `point`
    std::string point;
    std::string type;  // "ext4", "fuse.sshfs"
};

// The table escapes blanks, tabs, newlines and backslashes in paths as octal.
bool octal_digit(char c) {
    return c >= '0' && c <= '7';
}

std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal_digit(field[i + 1]) &&
            octal_digit(field[i + 2]) && octal_digit(field[i + 3])) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                             (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

std::vector<Mount> mounts() {
    std::vector<Mount> table;
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        // Mount options and optional fields, up to the one "-" before the type.
        std::string field, type;
        while (fields >> field && field != "-") {
        }
        fields >> type;
        table.push_back({device, unescaped(root), unescaped(point), type});
    }
    return table;
}

// `path` with `prefix` taken off, when `prefix` is a whole-folder prefix of it: "" for the folder itself,
// else starting with "/".
bool rest_below(const std::string& path, const std::string& prefix, std::string& rest) {
    if (prefix == "/") {
        rest = path == "/" ? std::string() : path;
        return true;
    }
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() > prefix.size() && path[prefix.size()] != '/') return false;
    rest = path.substr(prefix.size());
    return true;
}

std::string joined(const std::string& folder, const std::string& rest) {
    if (rest.empty()) return folder;
    return folder == "/" ? rest : folder + rest;
}

bool same_folder(const std::string& path, const struct stat& folder) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino;
}

}  // namespace

std::string mount_type(dev_t device) {
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (const Mount& mount : mounts())
        if (mount.device == wanted) return mount.type;
    return {};
}

std::vector<std::string> folders_above(const std::string& path) {
    std::vector<std::string> above;
    std::string at = path;
    while (at.size() > 1) {
        const std::size_t slash = at.rfind('/');
        if (slash == std::string::npos) break;
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
        above.push_back(at);
    }
    return above;
}

std::vector<std::string> folder_paths(int dir_fd) {
    std::vector<std::string> paths;
    struct stat folder {};
    if (fstat(dir_fd, &folder) != 0) return paths;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    char text[PATH_MAX];
    ssize_t n = readlink(link, text, sizeof text - 1);
    if (n <= 0 || text[0] != '/') return paths;
    paths.emplace_back(text, static_cast<std::size_t>(n));
    const std::vector<Mount> table = mounts();
    // Bind mounts of bind mounts are followed a few levels deep; a table that loops ends there.
    for (std::size_t next = 0; next < paths.size() && next < 8; ++next) {
        const std::string path = paths[next];
        const Mount* holder = nullptr;  // the mount the path is in: the longest point, the last one stacked
        std::string rest;
        for (const Mount& mount : table) {
            std::string below;
            if (rest_below(path, mount.point, below) &&
                (holder == nullptr || mount.point.size() >= holder->point.size())) {
                holder = &mount;
                rest = below;
            }
        }
        if (holder == nullptr) continue;
        const std::string inside = joined(holder->root, rest);  // the folder within its file system
        for (const Mount& other : table) {
            std::string below;
            if (&other == holder || other.device != holder->device || !rest_below(inside, other.root, below))
                continue;
            std::string candidate = joined(other.point, below);
            bool known = false;
            for (const std::string& seen : paths) known = known || seen == candidate;
            if (!known && same_folder(candidate, folder)) paths.push_back(std::move(candidate));
        }
    }
    return paths;
}

}  // namespace vorelin
