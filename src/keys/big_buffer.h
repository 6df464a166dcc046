// Room in a reused byte string for a large result, backed by huge pages where the kernel offers them.
#pragma once

#include <cstddef>
#include <string>

namespace vorelin {

// Makes `out` empty with room for `n` bytes, keeping its memory when it is large enough already. A new one
// is not zero-filled here: that would be an extra pass over memory. Big ones get huge pages where the kernel
// has them, since the first touch of fresh 4 KiB pages costs as much as the cipher. Throws std::bad_alloc.
void reserve_empty(std::string& out, std::size_t n);

}  // namespace vorelin
