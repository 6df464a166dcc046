// libFuzzer target: the key constructor, decrypt and its streaming decoder (which must agree with it on
// every input), the rule that tells a token from other content and the two base64url implementations. The
// first input byte picks what the rest is fed to, and in how large pieces the stream gets it.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/base64url.h"
#include "keys/fernet.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"

namespace {

namespace b64 = vorelin::base64url;

// The key of the published Fernet test vectors; the seed corpus holds tokens made under it.
constexpr std::string_view kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

void require(bool condition) {
    if (!condition) std::abort();
}

const vorelin::Fernet& fernet() {
    static const vorelin::Fernet f(kKey);
    return f;
}

std::string_view trim(std::string_view s) {
    const char* space = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A token that decrypts is canonical: the same parts build exactly the same text again, whole or streamed
// in pieces of `piece` bytes.
void check_accepted(std::string_view text, const std::string& plaintext, std::size_t piece) {
    const std::string_view token = trim(text);
    require(vorelin::begins_as_token(text));
    const std::optional<vorelin::TokenHeader> header = vorelin::TokenHeader::read_text(token);
    require(header.has_value());
    const std::uint64_t timestamp = header->timestamp;
    const std::array<std::uint8_t, 16> iv = header->iv;
    require(fernet().encrypt_at(plaintext, timestamp, iv) == token);
    static vorelin::FernetEncryptor encryptor(fernet());
    std::string streamed;
    encryptor.begin_at([&](std::string_view part) { streamed.append(part); }, timestamp, iv);
    for (std::size_t i = 0; i < plaintext.size(); i += piece) {
        encryptor.update(std::string_view(plaintext).substr(i, piece));
    }
    encryptor.finish();
    require(streamed == token);
}

// The stream, fed `text` in pieces of `piece` characters: the plaintext, or nullopt when it refused.
std::optional<std::string> stream_decrypt(std::string_view text, std::size_t piece) {
    static vorelin::FernetDecryptor decryptor(fernet());
    std::string plaintext;
    try {
        decryptor.begin([&](std::string_view part) { plaintext.append(part); });
        for (std::size_t i = 0; i < text.size(); i += piece) decryptor.update(text.substr(i, piece));
        decryptor.finish();
    } catch (const vorelin::InvalidToken&) {
        return std::nullopt;
    }
    return plaintext;
}

// The rule gives the same answer however the text comes in.
void check_sniffer(std::string_view text, std::size_t piece) {
    vorelin::TokenSniffer sniffer;
    for (std::size_t i = 0; i < text.size(); i += piece) sniffer.feed(text.substr(i, piece));
    require(sniffer.token() == vorelin::begins_as_token(text));
}

void try_decrypt(std::string_view text, std::size_t piece) {
    check_sniffer(text, piece);
    const auto streamed = stream_decrypt(text, piece);
    try {
        const std::string plaintext = fernet().decrypt(text);
        require(streamed == plaintext);
        check_accepted(text, plaintext, piece);
    } catch (const vorelin::InvalidToken&) {
        require(!streamed);
    }
}

// Signs raw token bytes with the fuzzing key so that decrypt gets past the HMAC to AES and the padding.
std::string signed_token(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> raw(data, data + size);
    std::uint8_t key[32];
    require(b64::decode(kKey, key));
    unsigned char tag[32];
    std::size_t tag_len = 0;
    static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
        EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                        EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    require(ctx && EVP_MAC_init(ctx.get(), key, 16, params) == 1 &&
            EVP_MAC_update(ctx.get(), raw.data(), raw.size()) == 1 &&
            EVP_MAC_final(ctx.get(), tag, &tag_len, sizeof tag) == 1);
    raw.insert(raw.end(), tag, tag + 32);
    std::string text(b64::encoded_size(raw.size()), '\0');
    b64::encode(raw.data(), raw.size(), text.data());
    return text;
}

void compare_codecs(const std::uint8_t* data, std::size_t size) {
    std::string scalar(b64::encoded_size(size), '\0'), vector(scalar.size(), '\0');
    b64::detail::encode_scalar(data, size, scalar.data());
    if (b64::detail::have_avx2()) {
        b64::detail::encode_avx2(data, size, vector.data());
        require(scalar == vector);
    }
    const std::size_t groups = size / 4 * 4;
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<std::uint8_t> a(groups / 4 * 3 + 1), b(a.size());
    const bool ok_a = b64::detail::decode_groups_scalar(text, groups, a.data());
    if (b64::detail::have_avx2()) {
        const bool ok_b = b64::detail::decode_groups_avx2(text, groups, b.data());
        require(ok_a == ok_b);
        if (ok_a) require(a == b);
    }
    if (ok_a) {
        std::string again(groups, '\0');
        b64::encode(a.data(), groups / 4 * 3, again.data());
        require(again == std::string_view(text, groups));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    const std::size_t piece = 1 + data[0] / 4;
    ++data;
    --size;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    switch (mode) {
        case 0:
            try {
                const vorelin::Fernet key(text);
                // An accepted key text is its 32 bytes' canonical text, but for the unused bits of the last
                // character, and the key is the canonical text's.
                require(text.size() == 44 && text[43] == '=');
                const char last[4] = {text[40], text[41], text[42], 'A'};
                std::uint8_t raw[33];
                require(b64::decode_groups(text.data(), 40, raw) && b64::decode_groups(last, 4, raw + 30));
                std::string canonical(44, '\0');
                b64::encode(raw, 32, canonical.data());
                require(canonical.compare(0, 42, text, 0, 42) == 0);
                require(vorelin::Fernet(canonical).decrypt(key.encrypt(text)) == text);
            } catch (const vorelin::KeyFormatError&) {
            }
            break;
        case 1:
            try_decrypt(text, piece);
            break;
        case 2:
            try_decrypt(signed_token(data, size), piece);
            break;
        default:
            compare_codecs(data, size);
            break;
    }
    return 0;
}
