// Fernet keys and tokens: the one format of every key and every encrypted file.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorelin {

// A key text that is not 32 bytes of padded base64url. why() says what is wrong, for the window to word in
// its language; what() is the same in short English text.
class KeyFormatError : public std::runtime_error {
public:
    enum class Why { empty, not_32_bytes, not_base64 };
    explicit KeyFormatError(Why why) : std::runtime_error(english(why)), why_(why) {}
    [[nodiscard]] Why why() const noexcept { return why_; }

private:
    static const char* english(Why why) noexcept {
        switch (why) {
            case Why::empty:
                return "The key is empty.";
            case Why::not_32_bytes:
                return "The key must be 44 characters of URL-safe base64 (32 bytes), ending in \"=\".";
            case Why::not_base64:
                return "The key is not valid URL-safe base64.";
        }
        return "The key is not a Fernet key.";
    }

    Why why_;
};

// Any failed check of a token. Deliberately carries no detail of which check failed.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("invalid token") {}
};

// OpenSSL (random source or cipher library) failed; carries OpenSSL's own reason.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Fernet {
public:
    [[nodiscard]] static std::string generate_key();  // 44-char key text
    explicit Fernet(std::string_view key_text);       // throws KeyFormatError
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    [[nodiscard]] std::string encrypt(std::string_view plaintext) const;  // token text (ASCII)
    // Deterministic form of encrypt, for tests.
    [[nodiscard]] std::string encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                                         std::span<const std::uint8_t, 16> iv) const;
    [[nodiscard]] std::string decrypt(std::string_view token) const;  // throws InvalidToken

    // encrypt and decrypt into `out`, whose memory is reused from call to call: a run over many large files
    // then pays for fresh pages once instead of for every file. `out` is replaced whole; after a failure it
    // is empty.
    void encrypt_into(std::string_view plaintext, std::string& out) const;
    void decrypt_into(std::string_view token, std::string& out) const;  // throws InvalidToken

private:
    friend class FernetEncryptor;
    friend class FernetDecryptor;
    void encrypt_parts(std::string_view plaintext, std::uint64_t timestamp, const std::uint8_t* iv,
                       std::string& out) const;

    std::uint8_t signing_key_[16];
    std::uint8_t encryption_key_[16];
};

}  // namespace vorelin
