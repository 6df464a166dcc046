#include "app/post_gate.h"

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

bool PostGate::post(std::function<void()> fn) {
    // Posting under the lock: stop_and_wait cannot slip in between the check and the queueing.
    std::lock_guard lock(mutex_);
    if (!open_ || target_ == nullptr) return false;
    QMetaObject::invokeMethod(
        target_,
        [fn = std::move(fn)] {
            fn();
            if (const auto& hook = after_each_post()) hook();
        },
        Qt::QueuedConnection);
    return true;
}

void PostGate::run_begins() {
    std::lock_guard lock(mutex_);
    ++runs_;
}

void PostGate::run_ends() {
    {
        std::lock_guard lock(mutex_);
        --runs_;
    }
    idle_.notify_all();
}

bool PostGate::stop_and_wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stop_ = true;
    open_ = false;
    return idle_.wait_for(lock, timeout, [this] { return runs_ == 0; });
}

std::function<void()>& PostGate::after_each_post() {
    static std::function<void()> hook;
    return hook;
}

bool& PostGate::refuse_threads() {
    static bool refuse = false;
    return refuse;
}

void start_background(const std::shared_ptr<PostGate>& gate, std::function<void()> work,
                      const std::function<void(int error)>& no_thread) {
    gate->run_begins();
    try {
        if (PostGate::refuse_threads()) throw std::system_error(EAGAIN, std::generic_category());
        // The thread holds the gate, which may outlive the window it posts to.
        std::thread([gate, work = std::move(work)] {
            work();
            gate->run_ends();
        }).detach();
    } catch (const std::system_error& e) {
        gate->run_ends();
        no_thread(e.code().value());
    }
}

void yield_to_window() {
    // Windows gives the foreground window's thread a boost of its own, and its threads do not pass their
    // priority on: there the run is left as it is.
#ifndef _WIN32
    constexpr int run_niceness = 5;  // five steps of 1.25 each: the run weighs about a third of the window
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(now + run_niceness, 19));
#endif
}
