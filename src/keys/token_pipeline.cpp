// The helper threads that encryptors and decryptors borrow for the later stages of a large token.
#include "keys/serial_jobs.h"
#include "keys/token_stream.h"
#include "keys/token_stream_pieces.h"

namespace vorelin {

// Both threads keep a piece's worth of work in flight; waking a sleeping thread takes about as long as a
// piece itself on a virtual machine, so each first watches for a short while.
TokenPipeline::TokenPipeline(std::size_t start_after)
    : jobs_(std::make_unique<SerialJobs>(2 * pieces_in_flight, std::chrono::microseconds(50))),
      out_(std::make_unique<SerialJobs>(2 * pieces_in_flight, std::chrono::microseconds(50))),
      start_after_(start_after) {}

TokenPipeline::~TokenPipeline() = default;

}  // namespace vorelin
