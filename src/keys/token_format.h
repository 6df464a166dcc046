// The layout of a Fernet token: version, timestamp, IV, AES-CBC ciphertext, HMAC-SHA256 over all before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorelin::token_layout {

inline constexpr std::uint8_t version_byte = 0x80;
inline constexpr std::size_t timestamp_at = 1;  // 8 bytes, big-endian seconds
inline constexpr std::size_t iv_at = 9;         // 16 bytes
inline constexpr std::size_t header_bytes = 25;
inline constexpr std::size_t block_bytes = 16;
inline constexpr std::size_t mac_bytes = 32;
inline constexpr std::size_t min_bytes = header_bytes + block_bytes + mac_bytes;  // one block of ciphertext

// Around a token's text, ASCII white space is accepted, as every Fernet implementation accepts it.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace vorelin::token_layout
