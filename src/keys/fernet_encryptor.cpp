// Fernet encryption as a stream. Stage one (the caller's thread): plaintext through AES-CBC into a piece,
// which starts with the header for the first piece of a token. Then, on the caller's thread or, once the
// token is large, on the pipeline's two: HMAC over the piece on one, base64 in whole groups and the text to
// the sink on the other. Each of the three costs about as much as AES alone, so none waits for the others.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "keys/base64url.h"
#include "keys/fernet.h"
#include "keys/openssl_error.h"
#include "keys/openssl_primitives.h"
#include "keys/serial_jobs.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"
#include "keys/token_stream_pieces.h"

namespace vorelin {

using token_layout::block_bytes;
using token_layout::header_bytes;
using token_layout::mac_bytes;

namespace {

// Room before a piece for the 0 to 2 bytes that the previous piece left for base64.
constexpr std::size_t room_bytes = 16;

}  // namespace

struct FernetEncryptor::State {
    State(const Fernet& key, TokenPipeline* pipeline, std::size_t piece)
        : mac(key.signing_key_),
          aes(key.encryption_key_, true),
          queue(pipeline ? pipeline->jobs_.get() : nullptr),
          out_queue(pipeline ? pipeline->out_.get() : nullptr),
          start_after(pipeline ? pipeline->start_after_ : 0),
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
        std::uint64_t mac_ticket = 0, out_ticket = 0;  // the piece's two jobs on the pipeline
        std::uint8_t* bytes() const { return data.get() + room_bytes; }
    };

    void begin(ByteSink s, SinkBuffer* lent, std::uint64_t timestamp, const std::uint8_t* iv) {
        abandon();
        mac.restart();
        aes.restart(iv);
        sink = std::move(s);
        direct = lent;
        fed = 0;
        part_len = 0;
        pending_len = 0;
        text_len = 0;
        current = 0;
        for (auto& slot : slots) slot.n = 0;
        TokenHeader header{timestamp, {}};
        std::memcpy(header.iv.data(), iv, header.iv.size());
        header.write(slots[0].bytes());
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

    // Hands the current piece on and makes the next one current.
    void dispatch(bool final) {
        if (!pipelined && queue && fed >= start_after) start_pipeline();
        Slot& slot = slots[current];
        std::uint8_t* const p = slot.bytes();
        const std::size_t n = slot.n;
        if (!pipelined) {
            sign(p, n, final);
            encode(p, final ? n + mac_bytes : n, final);
            slot.n = 0;
            return;
        }
        slot.mac_ticket = queue->post([this, p, n, final] { sign(p, n, final); });
        if (final) {
            // The tag goes out with the last piece's text.
            queue->wait(slot.mac_ticket);
            out_queue->wait(out_queue->post([this, p, n] { encode(p, n + mac_bytes, true); }));
            return;
        }
        slot.out_ticket = out_queue->post([this, p, n] { encode(p, n, false); });
        current = (current + 1) % pieces_in_flight;
        Slot& next = slots[current];
        queue->wait(next.mac_ticket);
        out_queue->wait(next.out_ticket);
        next.n = 0;
    }

    void start_pipeline() {
        for (auto& slot : slots) {
            if (!slot.data) slot.data = buffer(room_bytes + piece_cap + mac_bytes);
            slot.mac_ticket = slot.out_ticket = 0;
        }
        pipelined = true;
    }

    // The HMAC over n bytes at p; for the last piece, the tag is written right after them.
    void sign(std::uint8_t* p, std::size_t n, bool final) {
        mac.update(p, n);
        if (!final) return;
        std::uint8_t tag[mac_bytes];
        mac.final(tag);
        std::memcpy(p + n, tag, mac_bytes);
    }

    // Base64 of the bytes the previous piece left over and the n bytes at p, with the HMAC's tag for the
    // last piece. The leftovers go into the room_bytes before p: nothing from p on is written, so the HMAC
    // may still be reading the piece.
    void encode(std::uint8_t* p, std::size_t n, bool final) {
        p -= pending_len;
        std::memcpy(p, pending, pending_len);
        n += pending_len;
        const std::size_t whole = final ? n : n / 3 * 3;
        const std::size_t text_n = base64url::encoded_size(whole);
        if (direct != nullptr) {
            base64url::encode(p, whole, direct->room(text_n));
            direct->commit(text_n);
        } else {
            if (text_len + text_n > text_cap) flush();
            base64url::encode(p, whole, text.get() + text_len);
            text_len += text_n;
        }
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
        if (pipelined) {
            queue->drain();
            out_queue->drain();
        }
        pipelined = false;
        active = false;
        OPENSSL_cleanse(part, sizeof part);
    }

    HmacSha256 mac;
    Aes128Cbc aes;
    SerialJobs* queue;      // HMAC
    SerialJobs* out_queue;  // base64 and the sink
    const std::size_t start_after;
    const std::size_t piece_cap;
    ByteSink sink;
    SinkBuffer* direct = nullptr;  // instead of `sink` and `text`
    bool active = false;
    bool pipelined = false;
    std::uint64_t fed = 0;
    // Stage one.
    std::array<Slot, pieces_in_flight> slots;
    std::size_t current = 0;
    std::uint8_t part[block_bytes];  // plaintext that does not fill a block yet
    std::size_t part_len = 0;
    // Output, on one thread at a time.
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

namespace {

// A token of the current time and a fresh random IV.
void begin_now(FernetEncryptor::State& state, ByteSink sink, SinkBuffer* lent) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint8_t iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) throw_crypto("random source");
    state.begin(std::move(sink), lent, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())),
                iv);
}

}  // namespace

void FernetEncryptor::begin(ByteSink sink) {
    begin_now(*state_, std::move(sink), nullptr);
}

void FernetEncryptor::begin(SinkBuffer& sink) {
    begin_now(*state_, {}, &sink);
}

void FernetEncryptor::begin_at(ByteSink sink, std::uint64_t timestamp, std::span<const std::uint8_t, 16> iv) {
    state_->begin(std::move(sink), nullptr, timestamp, iv.data());
}

void FernetEncryptor::begin_at(SinkBuffer& sink, std::uint64_t timestamp,
                               std::span<const std::uint8_t, 16> iv) {
    state_->begin({}, &sink, timestamp, iv.data());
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

}  // namespace vorelin
