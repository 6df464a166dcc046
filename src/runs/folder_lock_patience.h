// Waiting for a folder that another run holds, the same on every platform.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "runs/folder_lock.h"

namespace vorelin {

// Tries `attempt` (which returns the FolderInUse it met, or nothing once it holds) again until it holds or
// `patience` has run out, then throws what it met last. The pause between tries differs by a few
// milliseconds from process to process (`process_id`), so that two runs that keep finding each other do not
// stay in step.
template <typename Attempt>
void with_patience(std::chrono::milliseconds patience, unsigned long process_id, Attempt attempt) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::optional<FolderInUse> busy = attempt();
        if (!busy) return;
        if (std::chrono::steady_clock::now() >= give_up) throw *busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + process_id % 23));
    }
}

}  // namespace vorelin
