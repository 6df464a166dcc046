// Fernet keys and tokens: the one format of every key and every encrypted file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keys/fernet_errors.h"

namespace vorelin {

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
