// Fernet decryption as a stream. Characters are decoded in whole groups into a piece; of the decoded bytes,
// the last 32 may be the HMAC and stay back, the blocks before them go to the HMAC (here, or on the
// pipeline) and through AES-CBC to the sink, all but the last plaintext block, which holds the padding.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "keys/base64url.h"
#include "keys/fernet.h"
#include "keys/openssl_primitives.h"
#include "keys/serial_jobs.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"
#include "keys/token_stream_pieces.h"

namespace vorelin {

using token_layout::block_bytes;
using token_layout::header_bytes;
using token_layout::is_ascii_space;
using token_layout::mac_bytes;
using token_layout::version_byte;

struct FernetDecryptor::State {
    State(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
        : mac(key.signing_key_),
          aes(key.encryption_key_, false),
          queue(pipeline ? pipeline->jobs_.get() : nullptr),
          start_after(pipeline ? pipeline->start_after_ : 0),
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

    void begin(ByteSink s, SinkBuffer* lent) {
        abandon();
        sink = std::move(s);
        direct = lent;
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
            const std::optional<TokenHeader> header = TokenHeader::read(slot.data.get());
            if (!header) fail();
            aes.restart(header->iv.data());
            mac.restart();
            mac.update(slot.data.get(), header_bytes);
            slot.start = header_bytes;
            header_done = true;
        }
        const std::size_t avail = slot.n - slot.start;
        if (avail <= mac_bytes) return;
        const std::size_t blocks = (avail - mac_bytes) / block_bytes * block_bytes;
        if (blocks == 0) return;
        if (!pipelined && queue && fed >= start_after) start_pipeline();
        if (pipelined && blocks < handoff_bytes && !all) return;
        const std::uint8_t* ct = slot.data.get() + slot.start;
        if (pipelined) {
            slot.ticket = queue->post([this, ct, blocks] { mac.update(ct, blocks); });
        } else {
            mac.update(ct, blocks);
        }
        const std::size_t ready = held + blocks - block_bytes;
        if (direct != nullptr) {
            // Straight into the sink's memory, the held block first; the last block stays back here.
            auto* out = reinterpret_cast<std::uint8_t*>(direct->room(held + blocks));
            std::memcpy(out, plain.get(), held);
            aes.update(ct, out + held, blocks);
            std::memcpy(plain.get(), out + ready, block_bytes);
            direct->commit(ready);
        } else {
            aes.update(ct, plain.get() + held, blocks);
            if (ready != 0) sink(chars(plain.get(), ready));
            std::memmove(plain.get(), plain.get() + ready, block_bytes);
        }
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
        if (pad != block_bytes) emit(block, block_bytes - pad);
        OPENSSL_cleanse(plain.get(), block_bytes);
        held = 0;
        pipelined = false;
        phase = Phase::idle;
    }

    void emit(const std::uint8_t* p, std::size_t n) {
        if (direct == nullptr) return sink(chars(p, n));
        std::memcpy(direct->room(n), p, n);
        direct->commit(n);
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
    SerialJobs* queue;
    const std::size_t start_after;
    const std::size_t piece_chars;
    const std::size_t slot_size;
    ByteSink sink;
    SinkBuffer* direct = nullptr;  // instead of `sink`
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
    state_->begin(std::move(sink), nullptr);
}

void FernetDecryptor::begin(SinkBuffer& sink) {
    state_->begin({}, &sink);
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

}  // namespace vorelin
