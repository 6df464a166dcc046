/*
 * Replaces a string that is too small with a newly reserved one, on Linux asking for huge pages on
 * the aligned stretch inside it before the caller fills it.
 */
#include "keys/big_buffer.h"

#include <cstdint>
#include <utility>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vorelin {

void reserve_empty(std::string& out, std::size_t n) {
    out.clear();
    if (out.capacity() >= n) return;
    std::string room;
    room.reserve(n);
#ifdef __linux__
    constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;
    if (n >= 2 * huge_page_bytes) {
        const auto start = reinterpret_cast<std::uintptr_t>(room.data());
        // Rounds inward so the hint stays inside the allocation: 5 MiB starting at address 1 MiB
        // gives 2 to 6 MiB.
        const std::uintptr_t begin = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        const std::uintptr_t end = (start + n) & ~(huge_page_bytes - 1);
        // Only a hint: without it the buffer works the same, slower.
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    out = std::move(room);
}

}  // namespace vorelin
