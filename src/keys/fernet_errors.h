// What the keys code throws: a key text that is no key, a token that does not check out, OpenSSL failing.
#pragma once

#include <stdexcept>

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

}  // namespace vorelin
