// A file's transform: the first characters tell a token from a file that is none, then the file streams
// through the encryptor or the decryptor into its temporary.
#include "runs/file_transform.h"

#include <utility>

#include "keys/token_format.h"

namespace vorelin {
namespace {

constexpr const char* not_token_reason = "not encrypted";
constexpr const char* already_reason = "already encrypted with this key";

// Bytes read at once: large enough that a read costs little next to the cipher, small enough that a stop is
// seen within milliseconds and that every worker's buffers together stay a few MiB.
constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;

}  // namespace

// The pieces of one file, with the first ones kept back while it is found out whether the file is a token.
class FileTransformer::Pieces {
public:
    Pieces(RegularFile& file, char* buffer) : file_(file), buffer_(buffer) {}

    std::string_view next() {
        if (!kept_.empty()) return std::exchange(kept_, {});
        return {buffer_, file_.read_some(buffer_, read_piece_bytes)};
    }
    // The next call of next() gives `piece` again.
    void keep(std::string_view piece) { kept_ = piece; }
    void again() {
        kept_ = {};
        file_.rewind();
    }

private:
    RegularFile& file_;
    char* buffer_;
    std::string_view kept_;
};

FileTransformer::FileTransformer(const Fernet& key, bool decrypting)
    : decrypting_(decrypting),
      encryptor_(key, &pipeline_),
      decryptor_(key, &pipeline_),
      buffer_(std::make_unique_for_overwrite<char[]>(read_piece_bytes)) {}

FileTransformer::~FileTransformer() = default;

Transformed::Kind FileTransformer::transform(RegularFile& file, Transformed& work, const OpenContent& open,
                                             const Stopped& stopped) {
    work.bytes_total.store(file.state().size, std::memory_order_relaxed);
    Pieces pieces(file, buffer_.get());
    const bool token = sniff_token(pieces, stopped);
    if (stopped()) return Transformed::Kind::cancelled;
    if (decrypting_ && !token) {
        work.failure = {file.path(), not_token_reason, FileFailure::Cause::not_a_token};
        return Transformed::Kind::passed_over;
    }
    if (!decrypting_ && token) {
        // A token under the run's own key, whole and authentic: encrypting it again would need two
        // decryptions. Anything else that looks like a token is content like any other.
        std::optional<bool> valid = authentic(pieces, stopped, false);
        if (!valid) return Transformed::Kind::cancelled;
        if (*valid) {
            work.failure = {file.path(), already_reason, FileFailure::Cause::already_encrypted};
            return Transformed::Kind::passed_over;
        }
        pieces.again();
    }
    NewContent content = open(file);
    if (!content) return Transformed::Kind::serial;
    writer_.begin(content, file.state().size >= TokenPipeline::pipeline_from_bytes);
    struct Abandon {
        ContentWriter& writer;
        ~Abandon() { writer.abandon(); }
    } abandon{writer_};  // before `content` goes, whatever way this ends
    if (decrypting_) {
        // Where the temporary has a name, plaintext goes there only once the whole token checked out.
        if (content.named()) {
            std::optional<bool> valid = authentic(pieces, stopped, false);
            if (!valid) return Transformed::Kind::cancelled;
            if (!*valid) return Transformed::Kind::bad_token;
            pieces.again();
        }
        std::optional<bool> valid = authentic(pieces, stopped, true, &work);
        if (!valid) return Transformed::Kind::cancelled;
        if (!*valid) return Transformed::Kind::bad_token;
    } else if (!encrypt(pieces, stopped, work)) {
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
                                               Transformed* work) {
    if (write_out) {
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

bool FileTransformer::encrypt(Pieces& pieces, const Stopped& stopped, Transformed& work) {
    encryptor_.begin([this](std::string_view text) { writer_.write(text); });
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
