// The independent Fernet implementation the interop tests compare against: Debian's python3-cryptography,
// run as a child process. Every call of the oracle goes through here.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

namespace oracle {

// A key text made by cryptography's Fernet.generate_key().
[[nodiscard]] QByteArray generate_key();

// Fernet(key).encrypt(data): a token with the current time and a random IV.
[[nodiscard]] QByteArray encrypt(const QByteArray& key, const QByteArray& data);

// Fernet(key)._encrypt_from_parts(data, timestamp, iv): deterministic.
[[nodiscard]] QByteArray encrypt_from_parts(const QByteArray& key, const QByteArray& data,
                                            std::uint64_t timestamp, const QByteArray& iv);

// Fernet(key).decrypt(token), or nullopt when it raises InvalidToken.
[[nodiscard]] std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token);

}  // namespace oracle
