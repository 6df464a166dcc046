// The walk of a folder run where there is no openat (Windows): depth first, pre-order, in listing order, by
// path, never leaving the folder through a link.
#include "runs/file_walk.h"

#include <string>
#include <system_error>

#include "runs/leftovers.h"

namespace vorelin {

namespace fs = std::filesystem;

struct FileList::Impl {
    std::vector<fs::path> paths;
    std::vector<FileFailure> unreachable;
    std::vector<FileFailure> other_file_systems;
};

namespace {

class Walk {
public:
    Walk(const fs::path& folder, std::vector<fs::path>& files, std::vector<FileFailure>& unreachable)
        : files_(files), unreachable_(unreachable) {
        std::error_code error;
        root_ = fs::canonical(folder, error);
        if (error) root_.clear();
        root_text_ = root_.native();
        if (!root_text_.empty() && root_text_.back() != fs::path::preferred_separator)
            root_text_ += fs::path::preferred_separator;
    }

    void walk(const fs::path& dir) {
        std::vector<fs::path> subdirs;
        std::size_t first_new = files_.size();
        std::error_code error;
        fs::directory_iterator it(dir, error);
        if (error) {
            if (error != std::errc::no_such_file_or_directory) unreachable_.push_back({dir, error.message()});
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::directory_entry& entry = *it;
            if (is_temporary_name(entry.path().filename().string())) continue;  // a run's own, never a file
            std::error_code kind_error;
            if (entry.is_symlink(kind_error)) {
                fs::file_status target = fs::status(entry.path(), kind_error);
                // Links to directories are never walked; links to files count only when they stay inside.
                if (!kind_error && fs::is_regular_file(target) && inside(entry.path()))
                    files_.push_back(entry.path());
            } else if (kind_error) {
                continue;
            } else if (entry.is_directory(kind_error)) {
                subdirs.push_back(entry.path());
            } else if (!kind_error && entry.is_regular_file(kind_error) && !kind_error) {
                files_.push_back(entry.path());
            }
        }
        if (error) {
            // A listing that failed partway passes the directory over as a whole, and says so.
            files_.resize(first_new);
            unreachable_.push_back({dir, error.message()});
            return;
        }
        for (const fs::path& subdir : subdirs) walk(subdir);
    }

private:
    bool inside(const fs::path& link) const {
        if (root_text_.empty()) return false;
        std::error_code error;
        fs::path resolved = fs::canonical(link, error);
        if (error) return false;
        const auto& text = resolved.native();
        return text.size() >= root_text_.size() && text.compare(0, root_text_.size(), root_text_) == 0;
    }

    std::vector<fs::path>& files_;
    std::vector<FileFailure>& unreachable_;
    fs::path root_;
    fs::path::string_type root_text_;
};

}  // namespace

FileList::FileList() : impl_(std::make_unique<Impl>()) {}
FileList::~FileList() = default;
FileList::FileList(FileList&&) noexcept = default;
FileList& FileList::operator=(FileList&&) noexcept = default;

std::size_t FileList::size() const noexcept {
    return impl_->paths.size();
}

fs::path FileList::path(std::size_t i) const {
    return impl_->paths[i];
}

RegularFile FileList::open(std::size_t i) const {
    return RegularFile(impl_->paths[i]);
}

const std::vector<FileFailure>& FileList::unreachable() const noexcept {
    return impl_->unreachable;
}

const std::vector<FileFailure>& FileList::other_file_systems() const noexcept {
    return impl_->other_file_systems;
}

FileList collect_files(const fs::path& folder) {
    FileList list;
    Walk walk(folder, list.impl_->paths, list.impl_->unreachable);
    walk.walk(folder);
    return list;
}

}  // namespace vorelin
