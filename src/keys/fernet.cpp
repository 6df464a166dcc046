// Fernet key texts and the whole-buffer calls, each one stream (fernet_encryptor.cpp, fernet_decryptor.cpp)
// with buffers no larger than the data needs.
#include "keys/fernet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "keys/base64url.h"
#include "keys/big_buffer.h"
#include "keys/openssl_error.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"
#include "keys/token_stream_pieces.h"

namespace vorelin {

namespace {

using token_layout::is_ascii_space;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string Fernet::generate_key() {
    std::uint8_t key[32];
    if (RAND_bytes(key, sizeof key) != 1) throw_crypto("random source");
    std::string text(base64url::encoded_size(sizeof key), '\0');
    base64url::encode(key, sizeof key, text.data());
    OPENSSL_cleanse(key, sizeof key);
    return text;
}

Fernet::Fernet(std::string_view key_text) {
    if (key_text.empty()) throw KeyFormatError("The key is empty.");
    const auto size = base64url::decoded_size(key_text);
    std::uint8_t key[32];
    if (!size || *size != sizeof key) {
        throw KeyFormatError("The key must be 44 characters of URL-safe base64 (32 bytes), ending in \"=\".");
    }
    if (!base64url::decode(key_text, key)) {
        OPENSSL_cleanse(key, sizeof key);
        throw KeyFormatError("The key is not valid URL-safe base64.");
    }
    std::memcpy(signing_key_, key, 16);
    std::memcpy(encryption_key_, key + 16, 16);
    OPENSSL_cleanse(key, sizeof key);
}

Fernet::~Fernet() {
    OPENSSL_cleanse(signing_key_, sizeof signing_key_);
    OPENSSL_cleanse(encryption_key_, sizeof encryption_key_);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    std::string out;
    encrypt_into(plaintext, out);
    return out;
}

std::string Fernet::decrypt(std::string_view token) const {
    std::string out;
    decrypt_into(token, out);
    return out;
}

void Fernet::encrypt_into(std::string_view plaintext, std::string& out) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint8_t iv[16];
    out.clear();
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    encrypt_parts(plaintext, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())), iv, out);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                               std::span<const std::uint8_t, 16> iv) const {
    std::string out;
    encrypt_parts(plaintext, timestamp, iv.data(), out);
    return out;
}

void Fernet::encrypt_parts(std::string_view plaintext, std::uint64_t timestamp, const std::uint8_t* iv,
                           std::string& out) const {
    reserve_empty(out, FernetEncryptor::token_size(plaintext.size()));
    try {
        FernetEncryptor stream(
            *this, nullptr,
            std::min(piece_bytes, round_up(plaintext.size() + token_layout::header_bytes + 16, 48)));
        stream.begin_at([&out](std::string_view text) { out.append(text); }, timestamp,
                        std::span<const std::uint8_t, 16>(iv, 16));
        stream.update(plaintext);
        stream.finish();
    } catch (...) {
        out.clear();
        throw;
    }
}

void Fernet::decrypt_into(std::string_view token, std::string& out) const {
    reserve_empty(out, FernetDecryptor::plaintext_size_at_most(token.size()));
    try {
        FernetDecryptor stream(*this, nullptr, std::min(piece_bytes, round_up(token.size() / 4 * 3 + 3, 48)));
        stream.begin([&out](std::string_view plain) { out.append(plain); });
        stream.update(token);
        stream.finish();
    } catch (...) {
        // Unauthenticated plaintext is wiped, not merely dropped.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        throw;
    }
}

bool looks_like_token(std::string_view text) {
    text = trim_ascii_space(text);
    const auto size = base64url::decoded_size(text);
    if (!size || *size < token_layout::min_bytes) return false;
    // The head and the padded last group; the middle of a long file is left alone so that the answer stays
    // cheap.
    std::uint8_t last[3];
    return starts_like_token(text) && base64url::decode(text.substr(text.size() - 4), last);
}

bool starts_like_token(std::string_view head) {
    std::size_t i = 0;
    while (i < head.size() && is_ascii_space(head[i])) ++i;
    head.remove_prefix(i);
    const std::size_t n = std::min<std::size_t>(96, head.size()) / 4 * 4;
    std::uint8_t decoded[72];
    return n != 0 && base64url::decode_groups(head.data(), n, decoded) &&
           decoded[0] == token_layout::version_byte;
}

}  // namespace vorelin
