// Posting from background threads to the GUI thread, and the stop-and-wait that ends runs on close.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

// Shared by the window and every background thread it starts. Once closed, nothing more is queued, so no
// callback can reach a window that is being torn down.
class PostGate {
public:
    explicit PostGate(QObject* target) : target_(target) {}

    // Queues `fn` on the target's (GUI) thread, after everything posted before it. False once closed.
    bool post(std::function<void()> fn);

    // A run polls this between files and between chunks of a file.
    [[nodiscard]] const std::atomic<bool>& stop_flag() const { return stop_; }

    void run_begins();
    void run_ends();

    // Raises the stop flag and closes the gate in one step, then waits until no run is under way.
    // True when every run reached its safe point within `timeout`.
    [[nodiscard]] bool stop_and_wait(std::chrono::milliseconds timeout);

    // Test hook: runs on the GUI thread after each posted callback.
    static std::function<void()>& after_each_post();
    // Test hook: while true, start_background fails as it does when the system has no thread to give.
    static bool& refuse_threads();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    QObject* target_;  // outlives the gate's open state: the window closes the gate first
    bool open_ = true;
    int runs_ = 0;
    std::atomic<bool> stop_{false};
};

// Runs `work` on a thread of its own, counted as a run of `gate` so that closing the window waits for it.
// Where the system cannot start a thread, `work` does not run and `no_thread` gets the system's error number.
void start_background(const std::shared_ptr<PostGate>& gate, std::function<void()> work,
                      const std::function<void(int error)>& no_thread);

// Puts the calling thread, and every thread it starts from here on (they take its priority), after the GUI
// thread: a run keeps every processor busy for as long as it lasts, and the window must not wait behind it
// for one. Where the system refuses, the thread goes on as it was.
void yield_to_window();
