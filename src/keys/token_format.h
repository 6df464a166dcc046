// The Fernet token format: its layout, its header, and the one rule that tells a token from other content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorelin {

namespace token_layout {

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

}  // namespace token_layout

// The first bytes of every token: the version, the time it was made, the IV.
struct TokenHeader {
    std::uint64_t timestamp = 0;
    std::array<std::uint8_t, 16> iv{};

    // Characters of token text that hold the whole header.
    static constexpr std::size_t text_chars = (token_layout::header_bytes + 2) / 3 * 4;

    // Writes token_layout::header_bytes bytes.
    void write(std::uint8_t* out) const noexcept;
    // From token_layout::header_bytes bytes; nullopt when the version is not Fernet's.
    [[nodiscard]] static std::optional<TokenHeader> read(const std::uint8_t* bytes) noexcept;
    // From the first text_chars characters of a token's text; nullopt when there are fewer, when they are
    // not base64url, or when the version is not Fernet's.
    [[nodiscard]] static std::optional<TokenHeader> read_text(std::string_view text) noexcept;
};

// The one rule for "this is a token", fed a text's first characters piece by piece: after any white space,
// the characters that hold the version and the timestamp are base64url and give Fernet's version byte,
// whatever the timestamp. Nothing past them counts, on purpose: a token with a stray character or cut
// short is still a token, which must end a decryption, never pass as plain. A text that ends before those
// characters is not a token.
class TokenSniffer {
public:
    enum class Verdict { undecided, token, not_token };

    // Characters past the white space that decide.
    static constexpr std::size_t head_chars = (token_layout::iv_at + 2) / 3 * 4;

    Verdict feed(std::string_view piece) noexcept;
    [[nodiscard]] bool token() const noexcept { return verdict_ == Verdict::token; }

private:
    char head_[head_chars];
    std::size_t seen_ = 0;
    Verdict verdict_ = Verdict::undecided;
};

// The rule on a whole text, or on as much of its beginning as is at hand.
[[nodiscard]] bool begins_as_token(std::string_view text) noexcept;

// Whether `text`, with no white space before it, can be the beginning of a token's text: base64url whose
// first byte, as far as it is there, is Fernet's version. The empty text is such a beginning.
[[nodiscard]] bool could_begin_token(std::string_view text) noexcept;

}  // namespace vorelin
