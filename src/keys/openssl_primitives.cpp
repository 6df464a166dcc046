// OpenSSL's HMAC and AES behind the two small types the streams use; every EVP return is checked.
#include "keys/openssl_primitives.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "keys/openssl_error.h"

namespace vorelin {
namespace {

struct MacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

// Fetched once: an implicit fetch on every token costs more than a whole small token.
const EVP_MAC* hmac_algorithm() {
    // A failed fetch leaves the static null for the rest of the process, so each later call throws
    // as well.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throw_crypto("HMAC unavailable");
    return mac.get();
}

const EVP_CIPHER* aes_128_cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    if (!cipher) throw_crypto("AES-128-CBC unavailable");
    return cipher.get();
}

}  // namespace

// Only the key's pointer is kept here; the bytes are read at each restart(), which must come
// before the first update().
HmacSha256::HmacSha256(const std::uint8_t* key)
    : key_(key), ctx_(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_algorithm()))) {
    if (!ctx_) throw_crypto("HMAC context");
    char digest[] = "SHA256";
    // Length 0 makes OpenSSL measure the string itself. The digest stays set on the context, so
    // restart() passes no parameters.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) throw_crypto("HMAC digest");
}

void HmacSha256::restart() {
    // Initialising with the key drops whatever an abandoned token had already fed in, so no
    // final() is needed before a restart.
    if (EVP_MAC_init(ctx_.get(), key_, 16, nullptr) != 1) throw_crypto("HMAC init");
}

void HmacSha256::update(const std::uint8_t* data, std::size_t n) {
    if (n != 0 && EVP_MAC_update(ctx_.get(), data, n) != 1) throw_crypto("HMAC update");
}

void HmacSha256::final(std::uint8_t (&out)[token_layout::mac_bytes]) {
    std::size_t written = 0;
    // A tag of another length counts as failure, since callers compare or copy the full array.
    if (EVP_MAC_final(ctx_.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
        throw_crypto("HMAC final");
    }
}

Aes128Cbc::Aes128Cbc(const std::uint8_t* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (!ctx_) throw_crypto("cipher context");
    // The IV is null here because it differs per token; restart() has to supply one before
    // update() runs.
    if (EVP_CipherInit_ex2(ctx_.get(), aes_128_cbc(), key, nullptr, encrypt_ ? 1 : 0, nullptr) != 1) {
        throw_crypto("cipher init");
    }
}

void Aes128Cbc::restart(const std::uint8_t* iv) {
    // Null cipher and key keep those set in the constructor. With padding left on, decryption
    // would hold back the last block: 48 bytes in would give 32 out, and update() would throw.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv, encrypt_ ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
        throw_crypto("cipher init");
    }
}

void Aes128Cbc::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    int written = 0;
    const int ok = encrypt_ ? EVP_EncryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(n))
                            : EVP_DecryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(n));
    // The context carries the CBC chain from call to call, so pieces must arrive in order. A
    // partial block shows up as a short count: 40 bytes in, 32 written.
    if (ok != 1 || static_cast<std::size_t>(written) != n) throw_crypto("cipher update");
}

}  // namespace vorelin
