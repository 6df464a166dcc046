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

// Smallest multiple of `unit` not below n: 50 with unit 48 gives 96.
constexpr std::size_t round_up(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

std::string Fernet::generate_key() {
    std::uint8_t key[32];
    if (RAND_bytes(key, sizeof key) != 1) throw_crypto("random source");
    // 32 bytes encode to (32 + 2) / 3 * 4 = 44 characters, the last one "=".
    std::string text(base64url::encoded_size(sizeof key), '\0');
    base64url::encode(key, sizeof key, text.data());
    OPENSSL_cleanse(key, sizeof key);
    return text;
}

Fernet::Fernet(std::string_view key_text) {
    if (key_text.empty()) throw KeyFormatError(KeyFormatError::Why::empty);
    const auto size = base64url::decoded_size(key_text);
    // Only 44 characters with a single "=" give 32 (44 / 4 * 3 - 1), so the fixed indexes below
    // stay in bounds.
    if (!size || *size != 32) {
        throw KeyFormatError(KeyFormatError::Why::not_32_bytes);
    }
    // The last character carries 4 bits of the key and 2 unused ones. Python's Fernet, like most base64
    // decoders, ignores those two, so a key text with them set names the same key and is accepted too.
    const char last[4] = {key_text[40], key_text[41], key_text[42], 'A'};
    // The first 40 characters give 30 bytes and the last group 3 more. The 33rd byte holds just
    // the two unused bits and the zero bits of the 'A' put in place of "="; it is never copied
    // into a key.
    std::uint8_t key[33];
    const bool decoded = base64url::decode_groups(key_text.data(), 40, key) &&
                         base64url::decode_groups(last, sizeof last, key + 30);
    if (!decoded) {
        OPENSSL_cleanse(key, sizeof key);
        throw KeyFormatError(KeyFormatError::Why::not_base64);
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
    // Emptied before the random source is asked, so a failure there leaves no earlier result
    // behind. `plaintext` must therefore not point into `out`.
    out.clear();
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned timestamp.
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
        // Sizes the pieces for header, plaintext and up to 16 bytes of cipher padding, capped at
        // piece_bytes. 48 is a multiple of both the 16-byte cipher block and the 3-byte base64
        // group.
        FernetEncryptor stream(
            *this, nullptr,
            std::min(piece_bytes, round_up(plaintext.size() + token_layout::header_bytes + 16, 48)));
        stream.begin_at([&out](std::string_view text) { out.append(text); }, timestamp,
                        std::span<const std::uint8_t, 16>(iv, 16));
        stream.update(plaintext);
        stream.finish();
    } catch (...) {
        // A failure midway must not leave the caller part of a token.
        out.clear();
        throw;
    }
}

void Fernet::decrypt_into(std::string_view token, std::string& out) const {
    // Room for the largest possible plaintext keeps the appends from reallocating, which would
    // leave plaintext in freed memory that the wipe below cannot reach.
    reserve_empty(out, FernetDecryptor::plaintext_size_at_most(token.size()));
    try {
        // The extra 3 bytes cover characters beyond the last whole group of four: 102 characters
        // give 25 * 3 + 3 = 78, rounded up to 96.
        FernetDecryptor stream(*this, nullptr, std::min(piece_bytes, round_up(token.size() / 4 * 3 + 3, 48)));
        stream.begin([&out](std::string_view plain) { out.append(plain); });
        stream.update(token);
        stream.finish();
    } catch (...) {
        // Unauthenticated plaintext is wiped, not merely dropped.
        OPENSSL_cleanse(out.data(), out.size());
        // Must follow the wipe, which takes its length from out.size().
        out.clear();
        throw;
    }
}

}  // namespace vorelin
