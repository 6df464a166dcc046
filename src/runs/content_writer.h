// Writes a file's new content into its temporary, a large one on a thread of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "keys/serial_jobs.h"
#include "keys/token_stream.h"
#include "runs/file_replace.h"

namespace vorelin {

// A large file's new content goes into its temporary on a thread of its own, so that the file system's
// copying overlaps the cipher instead of adding to it; a small file's goes straight in. Whoever feeds it,
// one call at a time, may be the stream's helper thread.
class ContentWriter : public SinkBuffer {
public:
    ContentWriter();
    ~ContentWriter();
    ContentWriter(const ContentWriter&) = delete;
    ContentWriter& operator=(const ContentWriter&) = delete;

    void begin(NewContent& out, bool background);
    void write(std::string_view bytes);
    // For a large file's stream, while writing in the background: its output made right in the buffer
    // that goes to the temporary.
    char* room(std::size_t n) override;
    void commit(std::size_t n) override;
    // Everything written is in the temporary. Throws what writing threw.
    void end();
    // Stops writing: the temporary is no longer touched once this returns.
    void abandon() noexcept;

private:
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
    static_assert(buffer_bytes >= SinkBuffer::max_room_bytes);
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::uint64_t ticket = 0;  // its last write
    };

    void hand_over();

    NewContent* out_ = nullptr;
    bool background_ = false;
    std::array<Buffer, 3> buffers_;
    std::size_t filling_ = 0;
    std::uint64_t last_ticket_ = 0;
    SerialJobs jobs_;
};

}  // namespace vorelin
