/*
 * Hands out the indices of one step under a single mutex, let go only around each call. The caller
 * takes turns beside the pool's threads, then waits until busy_ is zero, so the function it passed
 * by reference outlives every use.
 */
#include "runs/parallel_steps.h"

#include <algorithm>

namespace vorelin {

ParallelSteps::ParallelSteps(std::size_t threads) : most_(std::max<std::size_t>(threads, 1)) {}

ParallelSteps::~ParallelSteps() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ParallelSteps::run(std::size_t n, const std::function<void(std::size_t)>& step) {
    if (n == 0) return;
    std::unique_lock lock(mutex_);
    step_ = &step;
    next_ = 0;
    count_ = n;
    // Threads that cannot be had leave more calls to the others.
    const std::size_t wanted = std::min(most_, n) - 1;
    // The caller takes turns too: with most_ 8 and n 3, two threads are enough.
    try {
        while (threads_.size() < wanted) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
    }
    work_.notify_all();
    take_turns(lock);
    done_.wait(lock, [&] { return busy_ == 0; });
    step_ = nullptr;
}

void ParallelSteps::take_turns(std::unique_lock<std::mutex>& lock) {
    ++busy_;
    while (next_ < count_) {
        const std::size_t i = next_++;
        // busy_ still counts this thread, so run() cannot clear step_ during the call.
        lock.unlock();
        (*step_)(i);
        lock.lock();
    }
    if (--busy_ == 0) done_.notify_all();
}

void ParallelSteps::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return quit_ || (step_ != nullptr && next_ < count_); });
        if (quit_) return;
        take_turns(lock);
    }
}

}  // namespace vorelin
