// Fernet key texts, and the whole-buffer calls' entry points; the token format itself is in token_stream.cpp.
#include "keys/fernet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "keys/base64url.h"
#include "keys/openssl_error.h"
#include "keys/token_stream.h"

namespace vorelin {

namespace {

constexpr std::size_t min_token_bytes = 25 + 16 + 32;  // header, one block, HMAC

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

bool looks_like_token(std::string_view text) {
    text = trim_ascii_space(text);
    const auto size = base64url::decoded_size(text);
    if (!size || *size < min_token_bytes) return false;
    // The head and the padded last group; the middle of a long file is left alone so that the answer stays
    // cheap.
    std::uint8_t last[3];
    return starts_like_token(text) && base64url::decode(text.substr(text.size() - 4), last);
}

}  // namespace vorelin
