// A file's transform: the first characters tell a token from a file that is none, then the file streams
// through the encryptor or the decryptor into its temporary.
#include "runs/file_transform.h"

#include <array>
#include <utility>

#include "keys/token_format.h"

namespace vorelin {
namespace {

// Bytes read at once: large enough that a read costs little next to the cipher, small enough that a stop is
// seen within milliseconds and that every worker's buffers together stay a few MiB.
constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;

}  // namespace

// The pieces of one file, with the first ones kept back while it is found out whether the file is a token.
// A large file is read one piece ahead on a thread of its own, so that the thread that runs the cipher
// spends none of its time in read().
class FileTransformer::Pieces {
public:
    Pieces(RegularFile& file, std::array<std::unique_ptr<char[]>, 2>& buffers, SerialJobs* reader)
        : file_(file), buffers_(buffers), reader_(reader) {}
    ~Pieces() { stop_reading(); }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    std::string_view next() {
        if (!kept_.empty()) return std::exchange(kept_, {});
        if (reader_ == nullptr)
            return {buffers_[0].get(), file_.read_some(buffers_[0].get(), read_piece_bytes)};
        if (ahead_ == 0) read_ahead(current_);
        reader_->wait(std::exchange(ahead_, 0));  // throws what the read threw
        const std::string_view piece(buffers_[current_].get(), got_[current_]);
        current_ ^= 1;
        if (!piece.empty()) read_ahead(current_);
        return piece;
    }
    // The next call of next() gives `piece` again.
    void keep(std::string_view piece) { kept_ = piece; }
    void again() {
        stop_reading();
        kept_ = {};
        file_.rewind();
    }

private:
    // Reads the piece after the one just given into the buffer that piece is not in.
    void read_ahead(std::size_t into) {
        ahead_ = reader_->post(
            [this, into] { got_[into] = file_.read_some(buffers_[into].get(), read_piece_bytes); });
    }
    void stop_reading() noexcept {
        if (reader_ != nullptr && ahead_ != 0) reader_->drain();
        ahead_ = 0;
    }

    RegularFile& file_;
    std::array<std::unique_ptr<char[]>, 2>& buffers_;
    SerialJobs* reader_;
    std::string_view kept_;
    std::size_t current_ = 0;           // the buffer the next piece is read into, or was
    std::array<std::size_t, 2> got_{};  // written by the reader's thread, read after its job is over
    std::uint64_t ahead_ = 0;           // the read in flight
};

FileTransformer::FileTransformer(const Fernet& key, bool decrypting)
    : decrypting_(decrypting), reader_(1), encryptor_(key, &pipeline_), decryptor_(key, &pipeline_) {
    buffers_[0] = std::make_unique_for_overwrite<char[]>(read_piece_bytes);
}

FileTransformer::~FileTransformer() = default;

Transformed::Kind FileTransformer::transform(RegularFile& file, Transformed& work, const OpenContent& open,
                                             const Stopped& stopped) {
    work.bytes_total.store(file.state().size, std::memory_order_relaxed);
    const bool large = file.state().size >= TokenPipeline::pipeline_from_bytes;
    if (large && !buffers_[1]) buffers_[1] = std::make_unique_for_overwrite<char[]>(read_piece_bytes);
    Pieces pieces(file, buffers_, large ? &reader_ : nullptr);
    const bool token = sniff_token(pieces, stopped);
    if (stopped()) return Transformed::Kind::cancelled;
    if (decrypting_ && !token) {
        work.failure = {file.shown(), not_a_token_reason};
        return Transformed::Kind::passed_over;
    }
    if (!decrypting_ && token) {
        // A token under the run's own key, whole and authentic: encrypting it again would need two
        // decryptions. Anything else that looks like a token is content like any other.
        std::optional<bool> valid = authentic(pieces, stopped, false);
        if (!valid) return Transformed::Kind::cancelled;
        if (*valid) {
            work.failure = {file.shown(), already_encrypted_reason};
            return Transformed::Kind::passed_over;
        }
        pieces.again();
    }
    NewContent content = open(file);
    if (!content) return Transformed::Kind::serial;
    writer_.begin(content, large);
    struct Abandon {
        ContentWriter& writer;
        ~Abandon() { writer.abandon(); }
    } abandon{writer_};  // before `content` goes, whatever way this ends
    if (decrypting_) {
        // Where the temporary has a name, plaintext goes there only once the whole token checked out. That
        // is every temporary on Windows; on POSIX a decryption's temporary is always nameless (the run's
        // replacer keeps its content secret), so only Windows takes this first pass.
        if (content.named()) {
            std::optional<bool> valid = authentic(pieces, stopped, false);
            if (!valid) return Transformed::Kind::cancelled;
            if (!*valid) return Transformed::Kind::bad_token;
            pieces.again();
        }
        std::optional<bool> valid = authentic(pieces, stopped, true, &work, large);
        if (!valid) return Transformed::Kind::cancelled;
        if (!*valid) return Transformed::Kind::bad_token;
    } else if (!encrypt(pieces, stopped, work, large)) {
        return Transformed::Kind::cancelled;
    }
    writer_.end();
    content.complete();
    work.content = std::move(content);
    return Transformed::Kind::staged;
}

bool FileTransformer::sniff_token(Pieces& pieces, const Stopped& stopped) {
    TokenSniffer head;
    std::string_view piece = pieces.next();
    if (head.feed(piece) != TokenSniffer::Verdict::undecided || piece.empty()) {
        pieces.keep(piece);
        return head.token();
    }
    // Only white space so far: read on, then start again from the beginning.
    do {
        piece = pieces.next();
    } while (!piece.empty() && head.feed(piece) == TokenSniffer::Verdict::undecided && !stopped());
    pieces.again();
    return head.token();
}

// Whether the rest of the pieces is a token under the key, its plaintext written out if `write_out`;
// nothing when stopped.
std::optional<bool> FileTransformer::authentic(Pieces& pieces, const Stopped& stopped, bool write_out,
                                               Transformed* work, bool lend) {
    if (write_out && lend) {
        decryptor_.begin(writer_);
    } else if (write_out) {
        decryptor_.begin([this](std::string_view plain) { writer_.write(plain); });
    } else {
        decryptor_.begin([](std::string_view) {});
    }
    try {
        std::uint64_t read = 0;
        for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
            if (stopped()) return std::nullopt;
            decryptor_.update(piece);
            read += piece.size();
            if (work != nullptr) work->bytes_read.store(read, std::memory_order_relaxed);
        }
        decryptor_.finish();
        return true;
    } catch (const InvalidToken&) {
        return false;
    }
}

bool FileTransformer::encrypt(Pieces& pieces, const Stopped& stopped, Transformed& work, bool lend) {
    if (lend) {
        encryptor_.begin(writer_);
    } else {
        encryptor_.begin([this](std::string_view text) { writer_.write(text); });
    }
    // The helper thread may still be feeding the writer: a token left unfinished is finished before the
    // content goes.
    struct Unfinished {
        FernetEncryptor& encryptor;
        bool open = true;
        ~Unfinished() {
            if (!open) return;
            try {
                encryptor.finish();
            } catch (...) {
            }
        }
    } unfinished{encryptor_};
    std::uint64_t read = 0;
    for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
        if (stopped()) return false;
        encryptor_.update(piece);
        read += piece.size();
        work.bytes_read.store(read, std::memory_order_relaxed);
    }
    unfinished.open = false;
    encryptor_.finish();
    return true;
}

}  // namespace vorelin
