// A few threads that share out one step's calls over many files, where each call waits for a round trip to a
// server (network and FUSE file systems): sent together, their waits overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorelin {

class ParallelSteps {
public:
    // At most `threads` at once, the caller's own included; the others start with the first step that has
    // work for them.
    explicit ParallelSteps(std::size_t threads);
    ~ParallelSteps();
    ParallelSteps(const ParallelSteps&) = delete;
    ParallelSteps& operator=(const ParallelSteps&) = delete;

    // Calls step(i) once for each i below n, on the caller's thread and the pool's, in no set order; returns
    // once every call is over. `step` must not throw. One caller at a time.
    void run(std::size_t n, const std::function<void(std::size_t)>& step);

private:
    void serve();
    void take_turns(std::unique_lock<std::mutex>& lock);

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    const std::function<void(std::size_t)>* step_ = nullptr;
    std::size_t next_ = 0, count_ = 0, busy_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vorelin
