// What the encryptor and the decryptor share: the pieces of work they cut a token into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "keys/token_stream.h"

namespace vorelin {

// Bytes of token that one piece of work covers: small enough to stay in the core's cache between AES and
// HMAC (or between base64 and AES), large enough that handing a piece to the other thread costs little
// next to the piece's own work. A multiple of the AES block and of base64's 3-byte group.
inline constexpr std::size_t piece_bytes = token_piece_bytes;
static_assert(piece_bytes % 48 == 0);
// Pieces in flight between the two threads.
inline constexpr std::size_t pieces_in_flight = 8;

inline const std::uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

inline std::string_view chars(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

inline std::unique_ptr<std::uint8_t[]> buffer(std::size_t n) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(n);
}

}  // namespace vorelin
