// What replacement does the same way on every platform.
#include "runs/file_replace.h"

#include <algorithm>

namespace vorelin {
namespace {

constexpr std::size_t piece_bytes = std::size_t{8} << 20;  // between two looks at the stop flag

}  // namespace

bool FileReplacer::stage(const RegularFile& file, std::string_view content, std::size_t position,
                         const std::atomic<bool>* stop) {
    NewContent next = open(file);
    for (std::size_t done = 0; done < content.size();) {
        const std::size_t want = std::min(content.size() - done, piece_bytes);
        next.write(content.substr(done, want));
        done += want;
        if (stop != nullptr && done < content.size() && stop->load(std::memory_order_relaxed)) return false;
    }
    stage(std::move(next), position);
    return true;
}

}  // namespace vorelin
