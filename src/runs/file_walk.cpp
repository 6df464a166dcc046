// The walk of a folder run: depth first, pre-order, in listing order, never leaving the folder through a
// link.
#include "runs/file_walk.h"

#include <string>
#include <system_error>

namespace vorelin {
namespace {

namespace fs = std::filesystem;

class Walk {
public:
    Walk(const fs::path& folder, std::vector<fs::path>& files) : files_(files) {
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
        if (error) return;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::directory_entry& entry = *it;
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
            // A listing that failed partway passes the directory over as a whole.
            files_.resize(first_new);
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
    fs::path root_;
    fs::path::string_type root_text_;
};

}  // namespace

std::vector<fs::path> collect_files(const fs::path& folder) {
    std::vector<fs::path> files;
    Walk walk(folder, files);
    walk.walk(folder);
    return files;
}

}  // namespace vorelin
