// Strict, canonical base64url (RFC 4648 section 5, "=" padded) at memory speed, for keys and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorelin::base64url {

// Characters that `n` bytes encode to, padding included.
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t n) {
    return (n + 2) / 3 * 4;
}

// Writes exactly encoded_size(n) characters to `out`. When n is a multiple of 3 no padding is written, so a
// long buffer can be encoded piece by piece.
void encode(const std::uint8_t* in, std::size_t n, char* out);

// Decodes `n` characters, n a multiple of 4, none of them padding, into n / 4 * 3 bytes. False when any
// character lies outside the alphabet; `out` then holds garbage.
[[nodiscard]] bool decode_groups(const char* in, std::size_t n, std::uint8_t* out);

// Number of leading characters of in[0, n) that belong to the alphabet ("=" does not).
[[nodiscard]] std::size_t alphabet_prefix(const char* in, std::size_t n);

// Bytes that a padded text decodes to, judged from its length and padding alone; nullopt when the length is
// not a multiple of 4 or the padding is not one or two "=" at the very end.
[[nodiscard]] std::optional<std::size_t> decoded_size(std::string_view text);

// Decodes a whole padded text into decoded_size(text) bytes. Refuses characters outside the alphabet, "="
// other than the final padding, and a last character whose unused low bits are not zero, so that each byte
// string has exactly one accepted text.
[[nodiscard]] bool decode(std::string_view text, std::uint8_t* out);

// The two implementations behind encode and decode_groups, exposed so tests can hold them against each other.
namespace detail {
void encode_scalar(const std::uint8_t* in, std::size_t n, char* out);
[[nodiscard]] bool decode_groups_scalar(const char* in, std::size_t n, std::uint8_t* out);
// False when the processor lacks AVX2; the functions below then must not be called.
[[nodiscard]] bool have_avx2();
void encode_avx2(const std::uint8_t* in, std::size_t n, char* out);
[[nodiscard]] bool decode_groups_avx2(const char* in, std::size_t n, std::uint8_t* out);
}  // namespace detail

}  // namespace vorelin::base64url
