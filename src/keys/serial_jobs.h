// One thread that runs jobs one after the other, in posting order, for a poster that keeps a few in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorelin {

// The thread starts with the first job. A job that throws keeps its exception for the poster, and the jobs
// after it are skipped until the poster has taken the exception (wait) or dropped it (drain).
class SerialJobs {
public:
    // `capacity`: jobs posted and not yet over, at most; post() waits for room. `watch`: how long a side
    // that waits for the other first watches, yielding the processor, before it sleeps; for jobs so short
    // that waking a sleeping thread would cost as much as the job.
    explicit SerialJobs(std::size_t capacity, std::chrono::microseconds watch = {});
    ~SerialJobs();  // runs what was posted, then joins the thread
    SerialJobs(const SerialJobs&) = delete;
    SerialJobs& operator=(const SerialJobs&) = delete;

    // Returns the job's ticket, for wait(); tickets start at 1, so 0 stands for no job.
    std::uint64_t post(std::function<void()> job);

    // Waits until the job of `ticket` (and every one before it) is over; rethrows a job's exception once
    // every posted job is over, so that nothing still runs on the poster's buffers.
    void wait(std::uint64_t ticket);

    // Waits for every job and forgets any exception: for work that is being abandoned.
    void drain() noexcept;

private:
    void run();
    template <class Ready>
    void watch_until(Ready&& ready) const;

    const std::chrono::microseconds watch_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::vector<std::function<void()>> ring_;
    std::atomic<std::uint64_t> posted_ = 0, finished_ = 0;
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vorelin
