// Fernet tokens built and checked piece by piece, in memory that does not grow with the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace vorelin {

class Fernet;
class SerialJobs;

// Bytes of token that one piece of work covers; a stream's buffers are a few of these.
inline constexpr std::size_t token_piece_bytes = 96 * 1024;

// Receives output in order, in pieces of any size. The view is valid only during the call. An exception
// thrown here ends the token and comes out of the encryptor's or decryptor's next call.
using ByteSink = std::function<void(std::string_view)>;

// A sink that lends its own memory, so that a stream makes its output right where it goes instead of in a
// buffer of its own that would then be copied: for a large file, a copy of every byte less on the busiest
// thread. room() and commit() come in pairs, from one thread at a time (with a pipeline, one of the
// pipeline's). An exception thrown here ends the token as a ByteSink's does.
class SinkBuffer {
public:
    // Largest room a stream asks for.
    static constexpr std::size_t max_room_bytes = std::size_t{256} << 10;

    // Room for `n` bytes (n <= max_room_bytes), valid until the following commit().
    virtual char* room(std::size_t n) = 0;
    // The first `n` bytes of the room just lent are output; the rest of it is not.
    virtual void commit(std::size_t n) = 0;

protected:
    ~SinkBuffer() = default;
};

// Two helper threads that a caller owns and lends to one encryptor or decryptor at a time, for many tokens
// one after the other: one for the HMAC, one for an encryption's output (base64 and the sink). They start
// only when a token first grows past the size at which splitting the work pays (pipeline_from_bytes), so
// owning one costs nothing for small files.
class TokenPipeline {
public:
    // `start_after`: see pipeline_from_bytes; a smaller one lets tests and benchmarks split small tokens too.
    explicit TokenPipeline(std::size_t start_after = pipeline_from_bytes);
    ~TokenPipeline();  // joins the threads
    TokenPipeline(const TokenPipeline&) = delete;
    TokenPipeline& operator=(const TokenPipeline&) = delete;

    // Plaintext bytes (encryption) or token characters (decryption) after which a token moves its later
    // stages onto the threads; below that everything runs on the caller's thread. Measured (vorelin_bench
    // fernet_stream): splitting smaller tokens gains little or loses, since waking the thread and moving
    // each piece between cores costs about as much as it saves.
    static constexpr std::size_t pipeline_from_bytes = std::size_t{4} << 20;

private:
    friend class FernetEncryptor;
    friend class FernetDecryptor;
    std::unique_ptr<SerialJobs> jobs_;  // the HMAC
    std::unique_ptr<SerialJobs> out_;   // the output
    std::size_t start_after_;
};

// Writes one token after another to a sink: version, timestamp and IV at once, the ciphertext in base64url
// as it is made, the HMAC at the end; the text is byte for byte what Fernet::encrypt_at gives for the same
// timestamp and IV. With a pipeline, AES-CBC stays on the caller's thread while HMAC runs on one of the
// pipeline's and base64 with the sink on the other; the sink's calls never overlap and are all made when
// finish() returns.
//
//     FernetEncryptor enc(key, &pipeline);              // once per worker; reused for every file
//     enc.begin([&](std::string_view text) { write_all(fd, text); });
//     while (n = read(...)) enc.update({buffer, n});
//     enc.finish();                                     // the token is complete only now
//
// `key` and `pipeline` must outlive the encryptor. After an exception the token is abandoned; begin()
// starts a new one.
class FernetEncryptor {
public:
    explicit FernetEncryptor(const Fernet& key, TokenPipeline* pipeline = nullptr);
    ~FernetEncryptor();
    FernetEncryptor(const FernetEncryptor&) = delete;
    FernetEncryptor& operator=(const FernetEncryptor&) = delete;

    void begin(ByteSink sink);     // the current time and a fresh random IV
    void begin(SinkBuffer& sink);  // the same, into memory the sink lends; it must outlive the token
    void begin_at(ByteSink sink, std::uint64_t timestamp, std::span<const std::uint8_t, 16> iv);
    void begin_at(SinkBuffer& sink, std::uint64_t timestamp, std::span<const std::uint8_t, 16> iv);
    void update(std::string_view plaintext);  // any size, 0 included; the view may be reused on return
    void finish();

    // Characters of the token of a plaintext of n bytes.
    [[nodiscard]] static constexpr std::uint64_t token_size(std::uint64_t n) {
        return (57 + 16 * (n / 16 + 1) + 2) / 3 * 4;
    }

    struct State;

private:
    friend class Fernet;
    FernetEncryptor(const Fernet& key, TokenPipeline* pipeline, std::size_t piece);
    std::unique_ptr<State> state_;
};

// Checks one token after another, given as text in pieces of any size (ASCII white space around it is
// accepted, as Fernet::decrypt accepts it), and writes its plaintext to a sink as it goes, keeping the last
// block back. The plaintext is authenticated only when finish() returns: until then the caller must treat
// what it received as unverified and commit none of it. Any failed check throws InvalidToken, from
// update() as soon as the text can no longer be a token, else from finish(); the tokens refused are exactly
// those that Fernet::decrypt refuses. The sink is called on the caller's thread; with a pipeline, HMAC runs
// on one of the pipeline's threads while the caller decodes and decrypts (decryption, cheap and parallel
// inside OpenSSL, costs less on the thread that has the ciphertext in its cache than the move to another).
//
// `key` and `pipeline` must outlive the decryptor. After an exception the token is abandoned; begin()
// starts a new one.
class FernetDecryptor {
public:
    explicit FernetDecryptor(const Fernet& key, TokenPipeline* pipeline = nullptr);
    ~FernetDecryptor();
    FernetDecryptor(const FernetDecryptor&) = delete;
    FernetDecryptor& operator=(const FernetDecryptor&) = delete;

    void begin(ByteSink sink);
    void begin(SinkBuffer& sink);        // into memory the sink lends; it must outlive the token
    void update(std::string_view text);  // throws InvalidToken
    void finish();                       // throws InvalidToken

    // Upper bound of the plaintext in a text of n characters, white space included.
    [[nodiscard]] static constexpr std::uint64_t plaintext_size_at_most(std::uint64_t n) {
        return n / 4 * 3 > 57 ? n / 4 * 3 - 57 : 0;
    }

    struct State;

private:
    friend class Fernet;
    FernetDecryptor(const Fernet& key, TokenPipeline* pipeline, std::size_t piece);
    std::unique_ptr<State> state_;
};

}  // namespace vorelin
