// Reading a whole file, on every platform, through the platform's own reads.
#include <new>
#include <string>

#include "keys/big_buffer.h"
#include "runs/file_error.h"
#include "runs/file_read.h"

namespace vorelin {

void RegularFile::read_all(std::string& out) {
    std::size_t have = 0;
    try {
        // One byte more than the size we know, so that an unchanged file ends with its first short read.
        reserve_empty(out, static_cast<std::size_t>(state_.size) + 1);
        out.resize(static_cast<std::size_t>(state_.size) + 1);
        for (;;) {
            if (have == out.size()) out.resize(out.size() * 2);
            const std::size_t got = read_some(out.data() + have, out.size() - have);
            if (got == 0) break;
            have += got;
        }
    } catch (const std::bad_alloc&) {
        throw FileError(path_, too_large_for_memory_reason);
    }
    out.resize(have);
}

}  // namespace vorelin
