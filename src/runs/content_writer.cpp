/*
 * Passes a file's new content to a NewContent, directly or, in background mode, through a ring of
 * buffers written by queued jobs. write() copies into the buffer being filled, while room() and
 * commit() let a stream fill it in place. begin() comes first; end() queues the last, partly
 * filled buffer and waits.
 */
#include "runs/content_writer.h"

#include <algorithm>
#include <cstring>

namespace vorelin {

ContentWriter::ContentWriter() : jobs_(buffers_.size()) {}

ContentWriter::~ContentWriter() {
    abandon();
}

void ContentWriter::begin(NewContent& out, bool background) {
    out_ = &out;
    background_ = background;
    if (!background_) return;
    for (Buffer& buffer : buffers_) {
        // Allocated for the first background file, then kept for later ones.
        if (!buffer.data) buffer.data = std::make_unique_for_overwrite<char[]>(buffer_bytes);
        buffer.size = 0;
        buffer.ticket = 0;
    }
    filling_ = 0;
    last_ticket_ = 0;
}

void ContentWriter::write(std::string_view bytes) {
    if (!background_) return out_->write(bytes);
    while (!bytes.empty()) {
        Buffer& filling = buffers_[filling_];
        const std::size_t take = std::min(bytes.size(), buffer_bytes - filling.size);
        std::memcpy(filling.data.get() + filling.size, bytes.data(), take);
        filling.size += take;
        bytes.remove_prefix(take);
        if (filling.size == buffer_bytes) hand_over();
    }
}

char* ContentWriter::room(std::size_t n) {
    // With 900 KiB filled, 124 KiB remain, so a request for 256 KiB queues those 900 KiB and moves
    // on.
    if (buffer_bytes - buffers_[filling_].size < n) hand_over();
    Buffer& filling = buffers_[filling_];
    return filling.data.get() + filling.size;
}

void ContentWriter::commit(std::size_t n) {
    Buffer& filling = buffers_[filling_];
    filling.size += n;
    if (filling.size == buffer_bytes) hand_over();
}

void ContentWriter::end() {
    if (!background_) return;
    if (buffers_[filling_].size != 0) hand_over();
    background_ = false;
    jobs_.wait(last_ticket_);
}

void ContentWriter::abandon() noexcept {
    if (!background_) return;
    // Queued jobs refer to the buffers and to the NewContent, so both must outlive them.
    jobs_.drain();
    background_ = false;
}

// Queues the buffer being filled and waits until the next one is free.
void ContentWriter::hand_over() {
    Buffer& full = buffers_[filling_];
    // The job reads data and size through a reference: neither may change until its ticket has
    // been waited for.
    full.ticket = jobs_.post([out = out_, &full] { out->write({full.data.get(), full.size}); });
    last_ticket_ = full.ticket;
    filling_ = (filling_ + 1) % buffers_.size();
    Buffer& next = buffers_[filling_];
    jobs_.wait(next.ticket);
    next.size = 0;
}

}  // namespace vorelin
