// The one implementation of the token format: a two-stage stream over fixed buffers, run on the caller's
// thread alone or split across a TokenPipeline's thread. Fernet's whole-buffer calls are built on it.
#include "keys/token_stream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "keys/base64url.h"
#include "keys/big_buffer.h"
#include "keys/openssl_error.h"

namespace vorelin {

namespace {

constexpr std::size_t block_bytes = 16;
constexpr std::size_t header_bytes = 25;  // version, timestamp, IV
constexpr std::size_t mac_bytes = 32;
constexpr std::uint8_t version_byte = 0x80;

// Bytes of token that one piece of work covers: small enough to stay in the core's cache between AES and
// HMAC (or between base64 and AES), large enough that handing a piece to the other thread costs little
// next to the piece's own work. A multiple of the AES block and of base64's 3-byte group.
constexpr std::size_t piece_bytes = token_piece_bytes;
static_assert(piece_bytes % 48 == 0);
// Pieces in flight between the two threads.
constexpr std::size_t pieces_in_flight = 4;
// Room before a piece for the 0 to 2 bytes that the previous piece left for base64.
constexpr std::size_t room_bytes = 16;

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

// HMAC-SHA256 under one signing key, restarted for every token.
class HmacSha256 {
public:
    explicit HmacSha256(const std::uint8_t* key)
        : key_(key), ctx_(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_algorithm()))) {
        if (!ctx_) throw_crypto("HMAC context");
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) throw_crypto("HMAC digest");
    }

    void restart() {
        if (EVP_MAC_init(ctx_.get(), key_, 16, nullptr) != 1) throw_crypto("HMAC init");
    }

    void update(const std::uint8_t* data, std::size_t n) {
        if (n != 0 && EVP_MAC_update(ctx_.get(), data, n) != 1) throw_crypto("HMAC update");
    }

    void final(std::uint8_t (&out)[mac_bytes]) {
        std::size_t written = 0;
        if (EVP_MAC_final(ctx_.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
            throw_crypto("HMAC final");
        }
    }

private:
    const std::uint8_t* key_;  // the Fernet object's, which outlives this
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

// AES-128-CBC without padding of its own (the token's padding is added and checked here, in full). The key
// schedule is made once; every token only sets its IV.
class Aes128Cbc {
public:
    Aes128Cbc(const std::uint8_t* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
        if (!ctx_) throw_crypto("cipher context");
        if (EVP_CipherInit_ex2(ctx_.get(), aes_128_cbc(), key, nullptr, encrypt_ ? 1 : 0, nullptr) != 1) {
            throw_crypto("cipher init");
        }
    }

    void restart(const std::uint8_t* iv) {
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv, encrypt_ ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
            throw_crypto("cipher init");
        }
    }

    // n is a multiple of the block size and at most a piece; `out` may equal `in`.
    void update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        int written = 0;
        const int ok = encrypt_ ? EVP_EncryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(n))
                                : EVP_DecryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(n));
        if (ok != 1 || static_cast<std::size_t>(written) != n) throw_crypto("cipher update");
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
    bool encrypt_;
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const std::uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string_view chars(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

std::unique_ptr<std::uint8_t[]> buffer(std::size_t n) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(n);
}

constexpr std::size_t round_up(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Pipeline: jobs run in posting order on one thread. A job that throws keeps its exception for the poster,
// and the jobs after it are skipped until the poster has drained the queue.

struct TokenPipeline::Queue {
    std::uint64_t post(std::function<void()> job) {
        std::unique_lock lock(mutex);
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        done.wait(lock, [&] { return posted - finished < ring.size(); });
        ring[posted % ring.size()] = std::move(job);
        const std::uint64_t ticket = posted.load() + 1;
        posted = ticket;
        lock.unlock();
        work.notify_one();
        return ticket;
    }

    // Waits until the job of `ticket` (and every one before it) has run; rethrows a job's exception once
    // every posted job is over, so that nothing still runs on the poster's buffers.
    void wait(std::uint64_t ticket) {
        spin_until([&] { return finished >= ticket; });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished >= ticket; });
        if (!error) return;
        done.wait(lock, [&] { return finished == posted; });
        std::rethrow_exception(std::exchange(error, nullptr));
    }

    // Waits for every job and forgets any exception: for a token that is being abandoned.
    void drain() noexcept {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished == posted; });
        error = nullptr;
    }

    void run() {
        for (;;) {
            spin_until([&] { return finished < posted; });
            std::unique_lock lock(mutex);
            work.wait(lock, [&] { return stop || finished < posted; });
            if (finished == posted) return;  // stopping, nothing left
            std::function<void()> job = std::move(ring[finished % ring.size()]);
            const bool skip = error != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            if (!skip) {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            job = nullptr;
            lock.lock();
            if (failure && !error) error = failure;
            finished = finished + 1;
            lock.unlock();
            done.notify_all();
        }
    }

    // Both threads keep a piece's worth of work in flight; waking a sleeping thread takes about as long as
    // a piece itself on a virtual machine, so each first watches for a short while. It yields the processor
    // while it watches: on a loaded machine the other thread may be waiting for this very core. The counters
    // change only under the mutex, so a thread that then sleeps misses no wake-up.
    template <class Ready>
    static void spin_until(Ready&& ready) {
        if (ready()) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        do {
            std::this_thread::yield();
            if (ready()) return;
        } while (std::chrono::steady_clock::now() < until);
    }

    ~Queue() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_one();
        if (thread.joinable()) thread.join();
    }

    std::mutex mutex;
    std::condition_variable work, done;
    std::array<std::function<void()>, 2 * pieces_in_flight> ring;
    std::atomic<std::uint64_t> posted = 0, finished = 0;
    std::exception_ptr error;
    bool stop = false;
    std::thread thread;
    std::size_t start_after = TokenPipeline::pipeline_from_bytes;
};

TokenPipeline::TokenPipeline(std::size_t start_after) : queue_(std::make_unique<Queue>()) {
    queue_->start_after = start_after;
}
TokenPipeline::~TokenPipeline() = default;

// ---------------------------------------------------------------------------------------------------------
// Encryption. Stage one (caller): plaintext through AES-CBC into a piece, which starts with the header for
// the first piece of a token. Stage two (caller, or the pipeline once the token is large): HMAC over the
// piece, base64 in whole groups into `text`, `text` to the sink.

struct FernetEncryptor::State {
    State(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
        : mac(key.signing_key_),
          aes(key.encryption_key_, true),
          queue(pipeline ? pipeline->queue_.get() : nullptr),
          piece_cap(piece),
          text_cap(base64url::encoded_size(piece + 2 + mac_bytes)),
          text(std::make_unique_for_overwrite<char[]>(text_cap)) {
        slots[0].data = buffer(room_bytes + piece + mac_bytes);
    }

    ~State() { abandon(); }

    struct Slot {
        std::unique_ptr<std::uint8_t[]>
            data;  // room_bytes, then up to piece_cap bytes, then room for the HMAC
        std::size_t n = 0;
        std::uint64_t ticket = 0;
        std::uint8_t* bytes() const { return data.get() + room_bytes; }
    };

    void begin(ByteSink s, std::uint64_t timestamp, const std::uint8_t* iv) {
        abandon();
        mac.restart();
        aes.restart(iv);
        sink = std::move(s);
        fed = 0;
        part_len = 0;
        pending_len = 0;
        text_len = 0;
        current = 0;
        for (auto& slot : slots) slot.n = 0;
        std::uint8_t* header = slots[0].bytes();
        header[0] = version_byte;
        for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
        std::memcpy(header + 9, iv, 16);
        slots[0].n = header_bytes;
        active = true;
    }

    void update(std::string_view plaintext) {
        const std::uint8_t* in = bytes(plaintext);
        std::size_t n = plaintext.size();
        fed += n;
        if (part_len != 0) {
            const std::size_t take = std::min(block_bytes - part_len, n);
            std::memcpy(part + part_len, in, take);
            part_len += take;
            in += take;
            n -= take;
            if (part_len < block_bytes) return;
            encrypt_blocks(part, block_bytes);
            part_len = 0;
        }
        encrypt_blocks(in, n / block_bytes * block_bytes);
        part_len = n % block_bytes;
        std::memcpy(part, in + n - part_len, part_len);
    }

    void finish() {
        std::memset(part + part_len, static_cast<int>(block_bytes - part_len), block_bytes - part_len);
        encrypt_blocks(part, block_bytes);
        OPENSSL_cleanse(part, sizeof part);
        part_len = 0;
        dispatch(true);
        active = false;
    }

    void encrypt_blocks(const std::uint8_t* in, std::size_t n) {
        while (n != 0) {
            Slot& slot = slots[current];
            const std::size_t room = (piece_cap - slot.n) / block_bytes * block_bytes;
            if (room == 0) {
                dispatch(false);
                continue;
            }
            const std::size_t take = std::min(room, n);
            aes.update(in, slot.bytes() + slot.n, take);
            slot.n += take;
            in += take;
            n -= take;
        }
    }

    // Hands the current piece to stage two and makes the next one current.
    void dispatch(bool final) {
        if (!pipelined && queue && fed >= queue->start_after) start_pipeline();
        Slot& slot = slots[current];
        if (!pipelined) {
            absorb(slot.bytes(), slot.n, final);
            slot.n = 0;
            return;
        }
        slot.ticket = queue->post([this, &slot, final] { absorb(slot.bytes(), slot.n, final); });
        if (final) {
            queue->wait(slot.ticket);
            return;
        }
        current = (current + 1) % pieces_in_flight;
        queue->wait(slots[current].ticket);
        slots[current].n = 0;
    }

    void start_pipeline() {
        for (auto& slot : slots) {
            if (!slot.data) slot.data = buffer(room_bytes + piece_cap + mac_bytes);
            slot.ticket = 0;
        }
        pipelined = true;
    }

    // Stage two on n bytes at p, which has room_bytes bytes of room before it and mac_bytes after.
    void absorb(std::uint8_t* p, std::size_t n, bool final) {
        mac.update(p, n);
        if (final) {
            std::uint8_t tag[mac_bytes];
            mac.final(tag);
            std::memcpy(p + n, tag, mac_bytes);
            n += mac_bytes;
        }
        p -= pending_len;
        std::memcpy(p, pending, pending_len);
        n += pending_len;
        const std::size_t whole = final ? n : n / 3 * 3;
        const std::size_t text_n = base64url::encoded_size(whole);
        if (text_len + text_n > text_cap) flush();
        base64url::encode(p, whole, text.get() + text_len);
        text_len += text_n;
        pending_len = n - whole;
        std::memcpy(pending, p + whole, pending_len);
        if (final) flush();
    }

    void flush() {
        if (text_len == 0) return;
        const std::size_t n = std::exchange(text_len, 0);
        sink(std::string_view(text.get(), n));
    }

    // Ends the current token, if any, so that nothing of it still runs on the pipeline.
    void abandon() noexcept {
        if (pipelined) queue->drain();
        pipelined = false;
        active = false;
        OPENSSL_cleanse(part, sizeof part);
    }

    HmacSha256 mac;
    Aes128Cbc aes;
    TokenPipeline::Queue* queue;
    const std::size_t piece_cap;
    ByteSink sink;
    bool active = false;
    bool pipelined = false;
    std::uint64_t fed = 0;
    // Stage one.
    std::array<Slot, pieces_in_flight> slots;
    std::size_t current = 0;
    std::uint8_t part[block_bytes];  // plaintext that does not fill a block yet
    std::size_t part_len = 0;
    // Stage two.
    std::uint8_t pending[2];  // bytes that do not fill a base64 group yet
    std::size_t pending_len = 0;
    const std::size_t text_cap;
    std::unique_ptr<char[]> text;
    std::size_t text_len = 0;
};

FernetEncryptor::FernetEncryptor(const Fernet& key, TokenPipeline* pipeline)
    : state_(std::make_unique<State>(key, pipeline, piece_bytes)) {}

FernetEncryptor::FernetEncryptor(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
    : state_(std::make_unique<State>(key, pipeline, piece)) {}

FernetEncryptor::~FernetEncryptor() = default;

void FernetEncryptor::begin(ByteSink sink) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint8_t iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    state_->begin(std::move(sink), static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())), iv);
}

void FernetEncryptor::begin_at(ByteSink sink, std::uint64_t timestamp, std::span<const std::uint8_t, 16> iv) {
    state_->begin(std::move(sink), timestamp, iv.data());
}

void FernetEncryptor::update(std::string_view plaintext) {
    if (!state_->active) throw std::logic_error("FernetEncryptor::update without begin");
    try {
        state_->update(plaintext);
    } catch (...) {
        state_->abandon();
        throw;
    }
}

void FernetEncryptor::finish() {
    if (!state_->active) throw std::logic_error("FernetEncryptor::finish without begin");
    try {
        state_->finish();
    } catch (...) {
        state_->abandon();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Decryption. Characters are decoded in whole groups into a piece; of the decoded bytes, the last 32 may be
// the HMAC and stay back, the blocks before them go to the HMAC (here, or on the pipeline) and through
// AES-CBC to the sink, all but the last plaintext block, which holds the padding.

struct FernetDecryptor::State {
    State(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
        : mac(key.signing_key_),
          aes(key.encryption_key_, false),
          queue(pipeline ? pipeline->queue_.get() : nullptr),
          piece_chars(piece / 3 * 4),
          slot_size(held_bytes + handoff_bytes + piece + 8),
          plain(buffer(block_bytes + piece + held_bytes)) {
        slots[0].data = buffer(slot_size);
    }

    ~State() { abandon(); }

    // Decoded bytes that may stay back between pieces: the HMAC and less than a block before it.
    static constexpr std::size_t held_bytes = mac_bytes + block_bytes;
    // Ciphertext that waits for more before it goes to the helper thread, so that a caller feeding a few
    // characters at a time does not wake the thread for every block.
    static constexpr std::size_t handoff_bytes = 16 * 1024;

    enum class Phase { idle, leading, body, trailing, failed };

    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t start = 0, n = 0;  // decoded bytes not yet used: [start, n)
        std::uint64_t ticket = 0;
    };

    void begin(ByteSink s) {
        abandon();
        sink = std::move(s);
        phase = Phase::leading;
        carry_len = 0;
        header_done = false;
        held = 0;
        fed = 0;
        current = 0;
        for (auto& slot : slots) slot.start = slot.n = 0;
    }

    [[noreturn]] void fail() {
        abandon();
        phase = Phase::failed;
        throw InvalidToken();
    }

    void update(std::string_view text) {
        fed += text.size();
        while (!text.empty()) {
            const std::size_t n = std::min(text.size(), piece_chars);
            take(text.data(), n);
            text.remove_prefix(n);
        }
    }

    // One stretch of at most piece_chars characters.
    void take(const char* p, std::size_t n) {
        std::size_t i = 0;
        if (phase == Phase::leading) {
            while (i < n && is_ascii_space(p[i])) ++i;
            if (i == n) return;
            phase = Phase::body;
        }
        while (carry_len != 0 && i < n) one_char(p[i++]);
        if (phase == Phase::body && carry_len == 0) {
            // Padding and white space at the end of the stretch take the slow path; the rest decodes at once.
            std::size_t end = n;
            while (end > i && (is_ascii_space(p[end - 1]) || p[end - 1] == '=')) --end;
            Slot& slot = slots[current];
            const std::size_t groups = (end - i) / 4 * 4;
            std::uint8_t* out = slot.data.get() + slot.n;
            std::size_t good = groups;
            if (!base64url::decode_groups(p + i, groups, out)) {
                // White space or padding inside the text, or a character outside the alphabet: past the first
                // one nothing decodes, but the slow path tells which check refuses the text.
                good = base64url::alphabet_prefix(p + i, groups) / 4 * 4;
                if (!base64url::decode_groups(p + i, good, out)) fail();
            }
            slot.n += good / 4 * 3;
            i += good;
        }
        while (i < n) one_char(p[i++]);
        use_decoded();
    }

    // The slow path, for the last characters of the text and for groups split between two calls.
    void one_char(char c) {
        if (phase == Phase::trailing) {
            if (!is_ascii_space(c)) fail();
            return;
        }
        if (is_ascii_space(c)) {
            if (carry_len != 0) fail();
            phase = Phase::trailing;
            return;
        }
        carry[carry_len++] = c;
        if (carry_len < 4) return;
        carry_len = 0;
        Slot& slot = slots[current];
        const std::string_view group(carry, 4);
        if (group.find('=') == std::string_view::npos) {
            if (!base64url::decode_groups(carry, 4, slot.data.get() + slot.n)) fail();
            slot.n += 3;
            return;
        }
        // Padding ends the text: "xx==" or "xxx=", with the unused bits zero.
        const auto size = base64url::decoded_size(group);
        std::uint8_t last[3];
        if (!size || !base64url::decode(group, last)) fail();
        std::memcpy(slot.data.get() + slot.n, last, *size);
        slot.n += *size;
        phase = Phase::trailing;
    }

    void use_decoded(bool all = false) {
        Slot& slot = slots[current];
        if (!header_done) {
            if (slot.n != 0 && slot.data[0] != version_byte) fail();
            if (slot.n < header_bytes) return;
            aes.restart(slot.data.get() + 9);
            mac.restart();
            mac.update(slot.data.get(), header_bytes);
            slot.start = header_bytes;
            header_done = true;
        }
        const std::size_t avail = slot.n - slot.start;
        if (avail <= mac_bytes) return;
        const std::size_t blocks = (avail - mac_bytes) / block_bytes * block_bytes;
        if (blocks == 0) return;
        if (!pipelined && queue && fed >= queue->start_after) start_pipeline();
        if (pipelined && blocks < handoff_bytes && !all) return;
        const std::uint8_t* ct = slot.data.get() + slot.start;
        if (pipelined) {
            slot.ticket = queue->post([this, ct, blocks] { mac.update(ct, blocks); });
        } else {
            mac.update(ct, blocks);
        }
        aes.update(ct, plain.get() + held, blocks);
        const std::size_t ready = held + blocks - block_bytes;
        if (ready != 0) sink(chars(plain.get(), ready));
        std::memmove(plain.get(), plain.get() + ready, block_bytes);
        held = block_bytes;
        slot.start += blocks;

        const std::size_t rest = slot.n - slot.start;
        if (!pipelined) {
            std::memmove(slot.data.get(), slot.data.get() + slot.start, rest);
            slot.start = 0;
            slot.n = rest;
            return;
        }
        const std::size_t next_index = (current + 1) % pieces_in_flight;
        Slot& next = slots[next_index];
        queue->wait(next.ticket);
        std::memcpy(next.data.get(), slot.data.get() + slot.start, rest);
        next.start = 0;
        next.n = rest;
        current = next_index;
    }

    void start_pipeline() {
        for (auto& slot : slots) {
            if (!slot.data) slot.data = buffer(slot_size);
            slot.ticket = 0;
        }
        pipelined = true;
    }

    void finish() {
        // A text of white space alone, a group cut short, or fewer bytes than every field needs.
        if (phase == Phase::leading || carry_len != 0) fail();
        use_decoded(true);
        if (!header_done || held == 0) fail();
        Slot& slot = slots[current];
        if (slot.n - slot.start != mac_bytes) fail();  // the ciphertext is not whole blocks
        if (pipelined) queue->wait(last_ticket());
        std::uint8_t expected[mac_bytes];
        mac.final(expected);
        if (CRYPTO_memcmp(expected, slot.data.get() + slot.start, mac_bytes) != 0) fail();
        // Every pad byte is checked, without stopping at the first wrong one.
        const std::uint8_t* block = plain.get();
        const unsigned pad = block[block_bytes - 1];
        unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > block_bytes);
        if (!bad) {
            for (unsigned i = 1; i <= pad; ++i) bad |= block[block_bytes - i] ^ pad;
        }
        if (bad) fail();
        if (pad != block_bytes) sink(chars(block, block_bytes - pad));
        OPENSSL_cleanse(plain.get(), block_bytes);
        held = 0;
        pipelined = false;
        phase = Phase::idle;
    }

    std::uint64_t last_ticket() const {
        std::uint64_t t = 0;
        for (const auto& slot : slots) t = std::max(t, slot.ticket);
        return t;
    }

    void abandon() noexcept {
        if (pipelined) queue->drain();
        pipelined = false;
        if (held != 0) OPENSSL_cleanse(plain.get(), held);
        held = 0;
        phase = Phase::idle;
    }

    HmacSha256 mac;
    Aes128Cbc aes;
    TokenPipeline::Queue* queue;
    const std::size_t piece_chars;
    const std::size_t slot_size;
    ByteSink sink;
    Phase phase = Phase::idle;
    bool pipelined = false;
    std::uint64_t fed = 0;
    char carry[4];  // characters of a group not yet complete
    std::size_t carry_len = 0;
    bool header_done = false;
    std::array<Slot, pieces_in_flight> slots;
    std::size_t current = 0;
    std::unique_ptr<std::uint8_t[]> plain;  // the held-back block, then the blocks just decrypted
    std::size_t held = 0;
};

FernetDecryptor::FernetDecryptor(const Fernet& key, TokenPipeline* pipeline)
    : state_(std::make_unique<State>(key, pipeline, piece_bytes)) {}

FernetDecryptor::FernetDecryptor(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
    : state_(std::make_unique<State>(key, pipeline, piece)) {}

FernetDecryptor::~FernetDecryptor() = default;

void FernetDecryptor::begin(ByteSink sink) {
    state_->begin(std::move(sink));
}

void FernetDecryptor::update(std::string_view text) {
    if (state_->phase == State::Phase::idle) throw std::logic_error("FernetDecryptor::update without begin");
    if (state_->phase == State::Phase::failed) throw InvalidToken();
    try {
        state_->update(text);
    } catch (...) {
        state_->abandon();
        state_->phase = State::Phase::failed;
        throw;
    }
}

void FernetDecryptor::finish() {
    if (state_->phase == State::Phase::idle) throw std::logic_error("FernetDecryptor::finish without begin");
    if (state_->phase == State::Phase::failed) throw InvalidToken();
    try {
        state_->finish();
    } catch (...) {
        state_->abandon();
        state_->phase = State::Phase::failed;
        throw;
    }
}

bool starts_like_token(std::string_view head) {
    std::size_t i = 0;
    while (i < head.size() && is_ascii_space(head[i])) ++i;
    head.remove_prefix(i);
    const std::size_t n = std::min<std::size_t>(96, head.size()) / 4 * 4;
    std::uint8_t decoded[72];
    return n != 0 && base64url::decode_groups(head.data(), n, decoded) && decoded[0] == version_byte;
}

// ---------------------------------------------------------------------------------------------------------
// The whole-buffer calls: one stream each, with buffers no larger than the data needs.

void Fernet::encrypt_into(std::string_view plaintext, std::string& out) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint8_t iv[16];
    out.clear();
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    encrypt_parts(plaintext, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())), iv, out);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp,
                               std::span<const std::uint8_t, 16> iv) const {
    std::string out;
    encrypt_parts(plaintext, timestamp, iv.data(), out);
    return out;
}

void Fernet::encrypt_parts(std::string_view plaintext, std::uint64_t timestamp, const std::uint8_t* iv,
                           std::string& out) const {
    reserve_empty(out, FernetEncryptor::token_size(plaintext.size()));
    try {
        FernetEncryptor stream(*this, nullptr,
                               std::min(piece_bytes, round_up(plaintext.size() + header_bytes + 16, 48)));
        stream.state_->begin([&out](std::string_view text) { out.append(text); }, timestamp, iv);
        stream.update(plaintext);
        stream.finish();
    } catch (...) {
        out.clear();
        throw;
    }
}

void Fernet::decrypt_into(std::string_view token, std::string& out) const {
    reserve_empty(out, FernetDecryptor::plaintext_size_at_most(token.size()));
    try {
        FernetDecryptor stream(*this, nullptr, std::min(piece_bytes, round_up(token.size() / 4 * 3 + 3, 48)));
        stream.begin([&out](std::string_view plain) { out.append(plain); });
        stream.update(token);
        stream.finish();
    } catch (...) {
        // Unauthenticated plaintext is wiped, not merely dropped.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        throw;
    }
}

}  // namespace vorelin
