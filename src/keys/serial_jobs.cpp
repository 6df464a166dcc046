/*
 * Runs posted jobs one at a time, in order, on a single thread that the first post() starts. Jobs
 * wait in a ring indexed by two running counters, posted and finished, and a ticket is the posted
 * count just after its job went in. The first exception is kept and later jobs are skipped until
 * wait() rethrows it or drain() drops it.
 */
#include "keys/serial_jobs.h"

#include <utility>

namespace vorelin {

SerialJobs::SerialJobs(std::size_t capacity, std::chrono::microseconds watch)
    : watch_(watch), ring_(capacity) {}

SerialJobs::~SerialJobs() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Jobs still queued are run before the thread exits, so what they refer to must live until the
    // join.
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t SerialJobs::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // A running job still counts as unfinished. With capacity 4, 5 posted and 2 finished, the new
    // job goes into slot 5 % 4 = 1 and gets ticket 6.
    done_.wait(lock, [&] { return posted_ - finished_ < ring_.size(); });
    ring_[posted_ % ring_.size()] = std::move(job);
    const std::uint64_t ticket = posted_.load() + 1;
    posted_ = ticket;
    lock.unlock();
    work_.notify_one();
    return ticket;
}

void SerialJobs::wait(std::uint64_t ticket) {
    watch_until([&] { return finished_ >= ticket; });
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ >= ticket; });
    if (!error_) return;
    // The error may come from any job, not just this ticket's. Clearing it before the queue is
    // empty would let jobs behind the failed one run.
    done_.wait(lock, [&] { return finished_ == posted_; });
    std::rethrow_exception(std::exchange(error_, nullptr));
}

void SerialJobs::drain() noexcept {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ == posted_; });
    error_ = nullptr;
}

void SerialJobs::run() {
    for (;;) {
        watch_until([&] { return finished_ < posted_; });
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || finished_ < posted_; });
        if (finished_ == posted_) return;  // stopping, nothing left
        std::function<void()> job = std::move(ring_[finished_ % ring_.size()]);
        const bool skip = error_ != nullptr;
        lock.unlock();
        std::exception_ptr failure;
        if (!skip) {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Destroys the job's captures before waiters learn that it is finished.
        job = nullptr;
        lock.lock();
        // Stored under the same lock as the count, so a waiter that sees the job finished sees its
        // error too.
        if (failure && !error_) error_ = failure;
        finished_ = finished_ + 1;
        lock.unlock();
        done_.notify_all();
    }
}

// The counters change only under the mutex, so a side that sleeps after watching misses no wake-up. It
// yields while it watches: on a loaded machine the other side may be waiting for this very core.
template <class Ready>
void SerialJobs::watch_until(Ready&& ready) const {
    if (watch_.count() == 0 || ready()) return;
    const auto until = std::chrono::steady_clock::now() + watch_;
    do {
        std::this_thread::yield();
        if (ready()) return;
    } while (std::chrono::steady_clock::now() < until);
}

}  // namespace vorelin
