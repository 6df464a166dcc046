// The two OpenSSL primitives of the token format, each set up once and restarted for every token.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keys/token_format.h"

namespace vorelin {

// HMAC-SHA256 under one signing key, restarted for every token.
class HmacSha256 {
public:
    explicit HmacSha256(const std::uint8_t* key);  // 16 bytes; the caller's, which must outlive this

    void restart();
    void update(const std::uint8_t* data, std::size_t n);
    void final(std::uint8_t (&out)[token_layout::mac_bytes]);

private:
    struct CtxFree {
        void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
    };
    const std::uint8_t* key_;
    std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx_;
};

// AES-128-CBC without padding of its own (the token's padding is added and checked by the streams, in
// full). The key schedule is made once; every token only sets its IV.
class Aes128Cbc {
public:
    Aes128Cbc(const std::uint8_t* key, bool encrypt);

    void restart(const std::uint8_t* iv);
    // n is a multiple of the block size and fits in an int; `out` may equal `in`.
    void update(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    bool encrypt_;
};

}  // namespace vorelin
