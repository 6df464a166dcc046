/*
 * Converts a token header between fields and bytes, and judges from a text's first characters
 * whether it is a token. A text shorter than the sniffer needs leaves it undecided, which
 * begins_as_token reports as false, while could_begin_token accepts it if what is there fits.
 */
#include "keys/token_format.h"

#include <algorithm>
#include <cstring>

#include "keys/base64url.h"

namespace vorelin {

using namespace token_layout;

void TokenHeader::write(std::uint8_t* out) const noexcept {
    out[0] = version_byte;
    for (std::size_t i = 0; i < 8; ++i)
        out[timestamp_at + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
    std::memcpy(out + iv_at, iv.data(), iv.size());
}

std::optional<TokenHeader> TokenHeader::read(const std::uint8_t* bytes) noexcept {
    if (bytes[0] != version_byte) return std::nullopt;
    TokenHeader header;
    for (std::size_t i = 0; i < 8; ++i) header.timestamp = header.timestamp << 8 | bytes[timestamp_at + i];
    std::memcpy(header.iv.data(), bytes + iv_at, header.iv.size());
    return header;
}

std::optional<TokenHeader> TokenHeader::read_text(std::string_view text) noexcept {
    // 36 characters decode to 27 bytes, two more than the header; read() ignores those two.
    std::uint8_t bytes[text_chars / 4 * 3];
    if (text.size() < text_chars || !base64url::decode_groups(text.data(), text_chars, bytes))
        return std::nullopt;
    return read(bytes);
}

TokenSniffer::Verdict TokenSniffer::feed(std::string_view piece) noexcept {
    for (char c : piece) {
        // The verdict is set as seen_ reaches head_chars, so stopping here also keeps head_ from
        // overflowing on later pieces.
        if (verdict_ != Verdict::undecided) break;
        if (seen_ == 0 && is_ascii_space(c)) continue;
        head_[seen_++] = c;
        if (seen_ < head_chars) continue;
        std::uint8_t bytes[head_chars / 4 * 3];
        verdict_ = base64url::decode_groups(head_, head_chars, bytes) && bytes[0] == version_byte
                       ? Verdict::token
                       : Verdict::not_token;
    }
    return verdict_;
}

bool could_begin_token(std::string_view text) noexcept {
    if (base64url::alphabet_prefix(text.data(), text.size()) != text.size()) return false;
    if (text.empty()) return true;
    // The first byte comes from the first two characters; "A" stands for any that are not there yet.
    char group[4] = {'A', 'A', 'A', 'A'};
    // "g" alone becomes "gAAA": g is 32, or 100000, and the filler adds 00, giving 0x80. This
    // works because the version's two low bits are zero.
    std::memcpy(group, text.data(), std::min<std::size_t>(text.size(), 2));
    std::uint8_t bytes[3];
    return base64url::decode_groups(group, sizeof group, bytes) && bytes[0] == version_byte;
}

bool begins_as_token(std::string_view text) noexcept {
    TokenSniffer sniffer;
    sniffer.feed(text);
    return sniffer.token();
}

}  // namespace vorelin
