// One file's read and transform: whether it is a token, and its new content streamed into a temporary.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "keys/fernet.h"
#include "keys/serial_jobs.h"
#include "keys/token_stream.h"
#include "runs/content_writer.h"
#include "runs/file_read.h"
#include "runs/file_replace.h"

namespace vorelin {

// One file's read and transform, done by a worker (or by the run's thread) and taken by the run's thread.
struct Transformed {
    enum class Kind {
        staged,       // `content` is the complete new content
        passed_over,  // left as it is on purpose: `failure` says why
        failed,       // `failure`
        bad_token,    // decryption: a token that cannot be decrypted
        cancelled,    // the run is ending
        serial,       // needs a named temporary: the run's thread does it, one file at a time
    };
    Kind kind = Kind::cancelled;
    NewContent content;
    FileFailure failure;
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> bytes_total{0};
};

// Everything one thread needs to transform files: the streams, their helper thread, a read buffer.
class FileTransformer {
public:
    FileTransformer(const Fernet& key, bool decrypting);
    ~FileTransformer();
    FileTransformer(const FileTransformer&) = delete;
    FileTransformer& operator=(const FileTransformer&) = delete;

    // Gives the temporary a file's new content goes to; an empty one when the file needs the run's thread.
    using OpenContent = std::function<NewContent(const RegularFile&)>;
    using Stopped = std::function<bool()>;

    // Reads `file` and writes its new content into what `open` gives (empty: the file needs the run's
    // thread). `stopped` is polled between pieces. Throws FileError.
    Transformed::Kind transform(RegularFile& file, Transformed& work, const OpenContent& open,
                                const Stopped& stopped);

private:
    class Pieces;
    static bool sniff_token(Pieces& pieces, const Stopped& stopped);
    // `lend`: the stream writes into the content writer's own buffers (it writes in the background).
    std::optional<bool> authentic(Pieces& pieces, const Stopped& stopped, bool write_out,
                                  Transformed* work = nullptr, bool lend = false);
    bool encrypt(Pieces& pieces, const Stopped& stopped, Transformed& work, bool lend);

    bool decrypting_;
    ContentWriter writer_;    // before the streams, whose sinks use it
    TokenPipeline pipeline_;  // before the streams, which use it until they go
    SerialJobs reader_;       // a large file's reads, one piece ahead; its thread starts with the first
    FernetEncryptor encryptor_;
    FernetDecryptor decryptor_;
    std::array<std::unique_ptr<char[]>, 2> buffers_;  // read pieces; the second only for large files
};

}  // namespace vorelin
