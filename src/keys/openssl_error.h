// The one way the keys code turns an OpenSSL failure into an exception.
#pragma once

#include <openssl/err.h>

#include <string>

#include "keys/fernet_errors.h"

namespace vorelin {

// Throws CryptoError with `what` and OpenSSL's own reason for its latest failure.
[[noreturn]] inline void throw_crypto(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw CryptoError(std::string(what) + ": " + reason);
}

}  // namespace vorelin
