// Fernet keys and tokens on OpenSSL 3: AES-128-CBC, HMAC-SHA256, base64url, in one pass over the data.
#include "keys/fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "keys/base64url.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vorelin {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kHeader = 25;  // version, timestamp, IV
constexpr std::size_t kMac = 32;
constexpr std::size_t kMinToken = kHeader + kBlock + kMac;
constexpr std::uint8_t kVersion = 0x80;

// Plaintext is processed in pieces of this size: a multiple of the AES block and of the 3 bytes base64 takes
// at a time, small enough that each piece is still in cache when HMAC and base64 read it after AES.
constexpr std::size_t kChunk = 48 * 1024;
static_assert(kChunk % 48 == 0);
// OpenSSL's cipher calls take int lengths; bigger buffers go through in slices of this size.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

[[noreturn]] void throw_crypto(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw CryptoError(std::string(what) + ": " + reason);
}

struct MacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Fetched once: an implicit fetch on every token costs more than a whole small token.
const EVP_MAC* hmac_algorithm() {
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

class HmacSha256 {
public:
    explicit HmacSha256(const std::uint8_t (&key)[16])
        : ctx_(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_algorithm()))) {
        if (!ctx_) throw_crypto("HMAC context");
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(ctx_.get(), key, sizeof key, params) != 1) throw_crypto("HMAC init");
    }

    void update(const std::uint8_t* data, std::size_t n) {
        if (n != 0 && EVP_MAC_update(ctx_.get(), data, n) != 1) throw_crypto("HMAC update");
    }

    void final(std::uint8_t (&out)[kMac]) {
        std::size_t written = 0;
        if (EVP_MAC_final(ctx_.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
            throw_crypto("HMAC final");
        }
    }

private:
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

// AES-128-CBC without padding of its own: the token's padding is added and checked here, in full.
class Aes128Cbc {
public:
    enum class Direction { encrypt, decrypt };

    Aes128Cbc(const std::uint8_t (&key)[16], const std::uint8_t* iv, Direction direction)
        : ctx_(EVP_CIPHER_CTX_new()), encrypt_(direction == Direction::encrypt) {
        if (!ctx_) throw_crypto("cipher context");
        if (EVP_CipherInit_ex2(ctx_.get(), aes_128_cbc(), key, iv, encrypt_ ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
            throw_crypto("cipher init");
        }
    }

    // n is a multiple of the block size; `out` may equal `in`.
    void update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        while (n != 0) {
            const std::size_t slice = std::min(n, kMaxSlice);
            int written = 0;
            const int ok = encrypt_
                               ? EVP_EncryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(slice))
                               : EVP_DecryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(slice));
            if (ok != 1 || static_cast<std::size_t>(written) != slice) throw_crypto("cipher update");
            in += slice;
            out += slice;
            n -= slice;
        }
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
    bool encrypt_;
};

// An empty string with room for n bytes, filled by the caller with append: resize would zero-fill it first,
// an extra pass over memory that costs as much as the base64 codec. Big ones are backed by huge pages where
// the kernel offers them, since the first touch of fresh 4 KiB pages would cost as much as the cipher.
std::string reserved_string(std::size_t n) {
    std::string s;
    s.reserve(n);
#ifdef __linux__
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (n >= 2 * kHuge) {
        const auto start = reinterpret_cast<std::uintptr_t>(s.data());
        const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t end = (start + n) & ~(kHuge - 1);
        // Only a hint: without it the buffer works the same, slower.
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return s;
}

// Empties `out` for a result of n bytes, keeping its memory when it is large enough already.
void prepare(std::string& out, std::size_t n) {
    out.clear();
    if (out.capacity() < n) out = reserved_string(n);
}

// Leaves `out` empty when the scope is left by an exception, so that no half result is ever seen.
struct EmptyUnlessDone {
    explicit EmptyUnlessDone(std::string& s) : out(s) {}
    ~EmptyUnlessDone() {
        if (!done) out.clear();
    }
    EmptyUnlessDone(const EmptyUnlessDone&) = delete;
    EmptyUnlessDone& operator=(const EmptyUnlessDone&) = delete;
    std::string& out;
    bool done = false;
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

const std::uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Size of the decoded token when the text has the outer shape of one, judged from its length alone.
std::optional<std::size_t> token_size(std::string_view text) {
    const auto size = base64url::decoded_size(text);
    if (!size || *size < kMinToken) return std::nullopt;
    return size;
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

void Fernet::encrypt_into(std::string_view plaintext, std::string& out) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint8_t iv[16];
    out.clear();
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    EmptyUnlessDone result(out);
    encrypt_parts(plaintext, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())), iv, out);
    result.done = true;
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                               std::span<const std::uint8_t, 16> iv) const {
    std::string out;
    encrypt_parts(plaintext, timestamp, iv.data(), out);
    return out;
}

void Fernet::encrypt_parts(std::string_view plaintext, std::uint64_t timestamp, const std::uint8_t* iv,
                           std::string& out) const {
    const std::size_t full = plaintext.size() / kBlock * kBlock;
    const std::size_t rest = plaintext.size() - full;
    prepare(out, base64url::encoded_size(kHeader + full + kBlock + kMac));

    HmacSha256 mac(signing_key_);
    Aes128Cbc aes(encryption_key_, iv, Aes128Cbc::Direction::encrypt);

    // Token bytes pass through `stage` while it is in cache: AES writes a piece, HMAC reads it, base64 turns
    // it into `text`, which is appended to the result; the 0 to 2 bytes that do not fill a group of 3 move to
    // the front for the next piece.
    alignas(64) std::uint8_t stage[kChunk + 64];
    alignas(64) char text[base64url::encoded_size(sizeof stage)];
    stage[0] = kVersion;
    for (int i = 0; i < 8; ++i) stage[1 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
    std::memcpy(stage + 9, iv, 16);
    std::size_t pending = kHeader;
    mac.update(stage, pending);

    const std::uint8_t* in = bytes(plaintext);
    for (std::size_t pos = 0; pos < full;) {
        const std::size_t n = std::min(kChunk, full - pos);
        aes.update(in + pos, stage + pending, n);
        mac.update(stage + pending, n);
        pos += n;
        pending += n;
        const std::size_t whole = pending / 3 * 3;
        base64url::encode(stage, whole, text);
        out.append(text, whole / 3 * 4);
        std::memmove(stage, stage + whole, pending - whole);
        pending -= whole;
    }

    std::uint8_t last[kBlock];
    if (rest != 0) std::memcpy(last, in + full, rest);
    std::memset(last + rest, static_cast<int>(kBlock - rest), kBlock - rest);
    aes.update(last, stage + pending, kBlock);
    OPENSSL_cleanse(last, sizeof last);
    mac.update(stage + pending, kBlock);
    pending += kBlock;

    std::uint8_t tag[kMac];
    mac.final(tag);
    std::memcpy(stage + pending, tag, kMac);
    pending += kMac;
    base64url::encode(stage, pending, text);
    out.append(text, base64url::encoded_size(pending));
}

std::string Fernet::decrypt(std::string_view token) const {
    std::string out;
    decrypt_into(token, out);
    return out;
}

void Fernet::decrypt_into(std::string_view token, std::string& out) const {
    out.clear();
    token = trim_ascii_space(token);
    // The text's length tells the decoded size, so a token too short or not made of whole blocks is refused
    // before any decoding; every check throws the same failure, whichever comes first.
    const auto size = token_size(token);
    if (!size || (*size - kHeader - kMac) % kBlock != 0) throw InvalidToken();
    const std::size_t ct_size = *size - kHeader - kMac;

    // Only the ciphertext is kept: it is decoded piece by piece into `stage`, authenticated there while in
    // cache, appended to the result and, once the HMAC matches, decrypted in place. The first 36 characters
    // hold the header and 2 ciphertext bytes; the characters up to mid_end hold ciphertext only; the rest
    // holds the end of the ciphertext and the HMAC.
    std::uint8_t head[27];
    if (!base64url::decode_groups(token.data(), 36, head) || head[0] != kVersion) throw InvalidToken();
    HmacSha256 mac(signing_key_);
    mac.update(head, sizeof head);
    prepare(out, ct_size);
    EmptyUnlessDone result(out);
    out.append(reinterpret_cast<const char*>(head + kHeader), 2);

    const std::size_t mid_end = (kHeader + ct_size) / 3 * 4;
    constexpr std::size_t kChars = kChunk / 3 * 4;
    alignas(64) std::uint8_t stage[kChunk];
    for (std::size_t c = 36; c < mid_end;) {
        const std::size_t n = std::min(kChars, mid_end - c);
        if (!base64url::decode_groups(token.data() + c, n, stage)) throw InvalidToken();
        mac.update(stage, n / 4 * 3);
        out.append(reinterpret_cast<const char*>(stage), n / 4 * 3);
        c += n;
    }

    std::uint8_t tail[48];
    const std::string_view tail_text = token.substr(mid_end);
    if (!base64url::decode(tail_text, tail)) throw InvalidToken();
    const std::size_t tail_ct = *size - mid_end / 4 * 3 - kMac;
    mac.update(tail, tail_ct);
    out.append(reinterpret_cast<const char*>(tail), tail_ct);
    std::uint8_t expected[kMac];
    mac.final(expected);
    if (CRYPTO_memcmp(expected, tail + tail_ct, kMac) != 0) throw InvalidToken();

    auto* ct = reinterpret_cast<std::uint8_t*>(out.data());
    Aes128Cbc aes(encryption_key_, head + 9, Aes128Cbc::Direction::decrypt);
    aes.update(ct, ct, ct_size);

    // Every pad byte is checked, without stopping at the first wrong one.
    const unsigned pad = ct[ct_size - 1];
    unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > kBlock);
    if (!bad) {
        for (unsigned i = 1; i <= pad; ++i) bad |= ct[ct_size - i] ^ pad;
    }
    if (bad) {
        OPENSSL_cleanse(ct, ct_size);
        throw InvalidToken();
    }
    out.resize(ct_size - pad);
    result.done = true;
}

bool looks_like_token(std::string_view text) {
    text = trim_ascii_space(text);
    if (!token_size(text)) return false;
    // The head (as long as the shortest token's body) and the padded last group; the middle of a long file
    // is left alone so that the answer stays cheap.
    std::uint8_t head[72];
    const std::size_t head_chars = std::min<std::size_t>(96, text.size() - 4);
    std::uint8_t last[3];
    return base64url::decode_groups(text.data(), head_chars, head) && head[0] == kVersion &&
           base64url::decode(text.substr(text.size() - 4), last);
}

}  // namespace vorelin
