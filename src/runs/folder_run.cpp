// The loop of one folder run. Workers read and transform files at once, each streaming its file through
// fixed buffers into a temporary beside it (unnamed where the file system has them, else under a name the
// walk passes over); the run's own thread takes their results in list order, stages and commits them in
// batches, and reports: a file counts as done, and its progress is reported, only once its new content is
// durable. Nothing a worker writes takes a file's name before the run's thread commits it, so a failure, the
// end of a decryption or a stop drops every later result with its temporary.
#include "runs/folder_run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "keys/token_stream.h"
#include "runs/cpu_count.h"
#include "runs/file_read.h"
#include "runs/file_transform.h"

namespace vorelin {
namespace {

// Results waiting to be taken, per worker: enough that the workers go on while the run's thread commits a
// batch. Each holds up to three descriptors (its temporary, a handle on the file it replaces and one on its
// folder), and a run needs the rest for its folders' locks and its batches: a sixteenth of the process's
// limit goes to them, and never fewer than `least_ahead_per_worker` each, which a limit of 512 allows.
constexpr std::size_t ahead_per_worker = 32;
constexpr std::size_t least_ahead_per_worker = 4;
// How often the run's thread looks at the stop flag and at the file at hand while it waits.
constexpr auto poll_every = std::chrono::milliseconds(50);
// The least time between two reports of progress within a file.
constexpr auto within_every = std::chrono::milliseconds(250);

// A file's transform, with what the run's thread keeps of it.
struct Work : Transformed {
    FileIdentity identity;
    std::uint64_t commits_seen = 0;  // commits completed before the file was opened
    bool done = false;               // guarded by the pool's mutex
};

std::size_t worker_count(const RunOptions& options, std::size_t files) {
    std::size_t n = options.workers;
    if (n == 0) n = std::min(usable_cpus(), RunOptions::max_workers);
    return std::max<std::size_t>(std::min(n, files), 1);
}

std::size_t results_ahead(std::size_t workers) {
    std::size_t ahead = workers * ahead_per_worker;
#ifndef _WIN32
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        ahead = std::min<std::size_t>(
            ahead, std::max<std::size_t>(files.rlim_cur / 16, workers * least_ahead_per_worker));
#endif
    return ahead;
}

// Grows the process's table of descriptors to hold `count` at once, before the workers start. The kernel
// grows the table as descriptors are opened, doubling it each time, and while other threads share the table
// each growth waits for every CPU to pass through the scheduler, with every thread that opens anything
// waiting for it meanwhile: a few milliseconds each, several times in a run of small files. Done once here,
// that wait comes at most once, and not at all where the process has no other thread yet.
void reserve_descriptors(std::size_t count) noexcept {
#ifndef _WIN32
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    if (files.rlim_cur != RLIM_INFINITY) count = std::min<std::size_t>(count, files.rlim_cur);
    const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (any < 0) return;
    const int far = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::size_t>(count, 1 << 20)) - 1);
    if (far >= 0) ::close(far);
    ::close(any);
#else
    (void)count;
#endif
}

struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.inode * 0x9e3779b97f4a7c15ULL ^ id.device);
    }
};

class Run {
public:
    Run(RunMode mode, const Fernet& key, const FileList& files, RunObserver& observer,
        const std::atomic<bool>& stop, const RunOptions& options)
        : decrypting_(mode == RunMode::decrypt),
          key_(key),
          files_(files),
          observer_(observer),
          stop_(stop),
          replacer_(options.batch, decrypting_, decrypting_),
          max_age_(options.batch.max_age),
          max_batch_files_(std::min<std::size_t>(options.batch.max_files, files.size())),
          worker_count_(worker_count(options, files.size())) {
        result_.total = files.size();
        result_.failures = files.unreachable();
        result_.passed_over = files.other_file_systems();
    }

    ~Run() { end_workers(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    RunResult run() {
        if (!files_.empty()) {
            ahead_ = results_ahead(worker_count_);
            // Each result ahead holds up to three; each staged file two, in two batches and at the reaper.
            reserve_descriptors(3 * ahead_ + 6 * max_batch_files_ + 64);
            for (std::size_t w = 0; w < worker_count_; ++w) workers_.emplace_back([this] { work(); });
        }
        for (std::size_t i = 0; i < files_.size(); ++i) {
            report_progress(i);
            if (stopped()) return cancel();
            std::unique_ptr<Work> work;
            switch (wait_for(i, work)) {
                case Step::next:
                    break;
                case Step::cancelled:
                    return cancel();
                case Step::ended:
                    return finish();
            }
            switch (take(i, *work)) {
                case Step::next:
                    break;
                case Step::cancelled:
                    return cancel();
                case Step::ended:
                    return finish();
            }
            if (!replacer_.full()) continue;
            // Committing waits for the disk; a stop raised meanwhile should not wait for it.
            if (stopped()) return cancel();
            if (taken_over() || !take(replacer_.rotate())) return finish();
        }
        if (stopped()) return cancel();
        if (!commit()) return finish();
        report_progress(files_.size());
        return finish();
    }

private:
    enum class Step { next, cancelled, ended };

    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // ---- Workers

    void work() {
        std::optional<FileTransformer> transformer;
        std::unique_lock lock(mutex_);
        for (;;) {
            more_work_.wait(lock, [&] {
                return quit_ || (handed_out_ < files_.size() && handed_out_ < taken_ + ahead_);
            });
            if (quit_) return;
            const std::size_t i = handed_out_++;
            works_.push_back(std::make_unique<Work>());
            Work& work = *works_.back();
            work.commits_seen = commits_;
            lock.unlock();
            if (!transformer) transformer.emplace(key_, decrypting_);
            transform(i, work, *transformer,
                      [this](const RegularFile& file) { return replacer_.open_beside(file); });
            lock.lock();
            work.done = true;
            if (i == taken_) work_done_.notify_one();
        }
    }

    bool quitting() const noexcept {
        return stop_.load(std::memory_order_relaxed) || quit_flag_.load(std::memory_order_relaxed);
    }

    // Fills `work` for position i; never throws.
    template <typename Open>
    void transform(std::size_t i, Work& work, FileTransformer& transformer, Open open) {
        try {
            RegularFile file = files_.open(i);
            work.identity = file.identity();
            work.kind = transformer.transform(file, work, open, [this] { return quitting(); });
        } catch (const FileError& error) {
            fail(work, error.failure());
        } catch (const std::bad_alloc&) {
            fail(work, {files_.path(i), out_of_memory_reason});
        } catch (const CryptoError&) {
            fail(work, {files_.path(i), crypto_failure_reason});
        } catch (const std::exception&) {
            fail(work, {files_.path(i), unexpected_reason});
        }
        if (work.kind != Work::Kind::staged) work.content = NewContent();
    }

    static void fail(Work& work, FileFailure failure) {
        work.kind = Work::Kind::failed;
        work.failure = std::move(failure);
    }

    void end_workers() noexcept {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            quit_flag_ = true;
        }
        more_work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        works_.clear();
    }

    // Waits for the work of position i, the oldest handed out. Meanwhile, files staged long enough are
    // committed, so that their progress is reported, and progress within the file at hand is reported.
    Step wait_for(std::size_t i, std::unique_ptr<Work>& out) {
        const auto since = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (works_.empty() || !works_.front()->done) {
            work_done_.wait_for(lock, poll_every);
            if (!works_.empty() && works_.front()->done) break;
            if (stopped()) return Step::cancelled;
            // None yet where no worker has taken the file: a loaded machine can leave a worker without a
            // processor for longer than a poll.
            const Work* head = works_.empty() ? nullptr : works_.front().get();
            lock.unlock();
            if (std::chrono::steady_clock::now() - since >= max_age_ && replacer_.oldest_staged()) {
                if (!commit()) return Step::ended;
                report_progress(i);
            }
            if (head != nullptr) report_within(i, *head);
            lock.lock();
        }
        out = std::move(works_.front());
        works_.pop_front();
        ++taken_;
        // Workers wait only while every place ahead is taken; waking them once half of those are free
        // again spares a wake-up for every small file.
        const bool refill = handed_out_ - taken_ == ahead_ / 2;
        lock.unlock();
        if (refill) more_work_.notify_all();
        return Step::next;
    }

    void report_within(std::size_t i, const Work& work) {
        if (reported_ != i + 1) return;  // earlier files are not all done
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ < within_every) return;
        const std::uint64_t total = work.bytes_total.load(std::memory_order_relaxed);
        const std::uint64_t read = work.bytes_read.load(std::memory_order_relaxed);
        if (total == 0 || read >= total) return;
        const double fraction = static_cast<double>(read) / static_cast<double>(total);
        if (fraction <= within_) return;
        within_ = fraction;
        last_report_ = now;
        observer_.progress_within(i, files_.size(), fraction);
    }

    // ---- The run's thread: results in list order

    Step take(std::size_t i, Work& work) {
        if (work.kind == Work::Kind::staged && stale(work)) work.kind = Work::Kind::serial;
        prune(work.commits_seen);
        if (work.kind == Work::Kind::serial) {
            // A file reached twice whose first new content was not in place when it was read (or one the
            // platform moves in alone): everything before goes first, then the file is read again.
            work.content = NewContent();
            if (!commit()) return Step::ended;
            report_progress(i);
            if (!own_transformer_) own_transformer_.emplace(key_, decrypting_);
            work.commits_seen = commits_;
            transform(i, work, *own_transformer_,
                      [this](const RegularFile& file) { return replacer_.open(file); });
        }
        switch (work.kind) {
            case Work::Kind::staged:
                try {
                    replacer_.stage(std::move(work.content), i);
                } catch (const FileError& error) {
                    return file_failed(i, error.failure());
                }
                staged_.emplace_back(i, work.identity);
                touched_[work.identity] = pending;
                return Step::next;
            case Work::Kind::passed_over:
                result_.passed_over.push_back(std::move(work.failure));
                return Step::next;
            case Work::Kind::failed:
                return file_failed(i, std::move(work.failure));
            case Work::Kind::bad_token:
                // Damaged or under another key: either way a token, and the loop ends untouched.
                if (!commit()) return Step::ended;
                report_progress(i);
                end_at(RunResult::End::key_error, {files_.path(i), bad_token_reason});
                return Step::ended;
            case Work::Kind::cancelled:
            case Work::Kind::serial:
                break;
        }
        return Step::cancelled;
    }

    // Whether the file was read while an earlier position's new content for the very same file (itself and
    // a link to it) was not in place yet: it must see that new content.
    bool stale(const Work& work) const {
        auto found = touched_.find(work.identity);
        return found != touched_.end() && found->second > work.commits_seen;
    }

    // Forgets the files committed before every later work was handed out.
    void prune(std::uint64_t commits_seen) {
        while (!committed_.empty() && committed_.front().first <= commits_seen) {
            auto found = touched_.find(committed_.front().second);
            if (found != touched_.end() && found->second == committed_.front().first) touched_.erase(found);
            committed_.pop_front();
        }
    }

    Step file_failed(std::size_t i, FileFailure failure) {
        if (!decrypting_) {
            failures_.emplace_back(i, std::move(failure));
            return Step::next;
        }
        if (!commit()) return Step::ended;
        report_progress(i);
        end_at(RunResult::End::file_error, std::move(failure));
        return Step::ended;
    }

    void end_at(RunResult::End end, FileFailure failure) {
        result_.end = end;
        result_.ended_at = std::move(failure);
    }

    // Makes every staged file durable and moves it in. False when a failure ended a decryption.
    bool commit() { return !taken_over() && take(replacer_.commit()); }

    // Whether another run took the folder over: then nothing staged is moved in, each file keeps its old
    // content, and the run ends there.
    bool taken_over() {
        std::optional<FileFailure> lost = files_.lock_taken_over();
        if (!lost) return false;
        replacer_.discard();
        end_at(RunResult::End::file_error, std::move(*lost));
        return true;
    }

    // Counts the outcomes of committed files, oldest first. False when a failure ended a decryption, whose
    // progress is then reported up to the failed file.
    bool take(std::vector<FileReplacer::Outcome> outcomes) {
        if (!outcomes.empty()) {
            const std::uint64_t generation = commits_ + 1;
            for (const FileReplacer::Outcome& outcome : outcomes) {
                while (!staged_.empty() && staged_.front().first <= outcome.position) {
                    touched_[staged_.front().second] = generation;
                    committed_.emplace_back(generation, staged_.front().second);
                    staged_.pop_front();
                }
            }
            std::lock_guard lock(mutex_);
            commits_ = generation;
        }
        for (FileReplacer::Outcome& outcome : outcomes) {
            if (!outcome.failure) {
                ++result_.done;
            } else if (!decrypting_) {
                failures_.emplace_back(outcome.position, std::move(*outcome.failure));
            } else {
                replacer_.discard();
                report_progress(outcome.position);
                end_at(RunResult::End::file_error, std::move(*outcome.failure));
                return false;
            }
        }
        return true;
    }

    // Reports every position up to `next` whose earlier files are all done: files still waiting for their
    // batch hold the report back.
    void report_progress(std::size_t next) {
        std::size_t limit = replacer_.oldest_staged().value_or(next);
        if (limit > next) limit = next;
        while (reported_ <= limit && reported_ < files_.size()) {
            observer_.progress(reported_++, files_.size());
            last_report_ = std::chrono::steady_clock::now();
            within_ = 0;
        }
    }

    RunResult cancel() {
        end_workers();
        replacer_.discard();
        result_.end = RunResult::End::cancelled;
        return finish();
    }

    RunResult finish() {
        end_workers();
        replacer_.discard();
        std::stable_sort(failures_.begin(), failures_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& failure : failures_) result_.failures.push_back(std::move(failure.second));
        failures_.clear();
        result_.temporaries_left = replacer_.take_left();
        return std::move(result_);
    }

    static constexpr std::uint64_t pending = std::numeric_limits<std::uint64_t>::max();

    bool decrypting_;
    const Fernet& key_;
    const FileList& files_;
    RunObserver& observer_;
    const std::atomic<bool>& stop_;
    FileReplacer replacer_;
    std::chrono::milliseconds max_age_;
    std::size_t max_batch_files_;
    std::size_t worker_count_;
    std::optional<FileTransformer> own_transformer_;  // for the files done on the run's thread
    std::vector<std::pair<std::size_t, FileFailure>> failures_;
    std::size_t reported_ = 0;  // positions whose progress has been reported
    std::chrono::steady_clock::time_point last_report_{};
    double within_ = 0;  // the fraction last reported within the file at hand
    // Files staged in this run, by what was read: the commit after which their new content is in place, or
    // `pending`; forgotten once no work handed out later can have read them before that.
    std::unordered_map<FileIdentity, std::uint64_t, IdentityHash> touched_;
    std::deque<std::pair<std::size_t, FileIdentity>> staged_;       // position, not yet committed
    std::deque<std::pair<std::uint64_t, FileIdentity>> committed_;  // by commit
    RunResult result_;

    // Shared with the workers.
    std::mutex mutex_;
    std::condition_variable more_work_, work_done_;
    std::deque<std::unique_ptr<Work>> works_;  // positions taken_ .. handed_out_ - 1
    std::size_t handed_out_ = 0;
    std::size_t taken_ = 0;
    std::size_t ahead_ = 0;
    std::uint64_t commits_ = 0;  // commits completed (under the mutex; the run's thread alone writes it)
    bool quit_ = false;
    std::atomic<bool> quit_flag_{false};
    std::vector<std::thread> workers_;
};

}  // namespace

RunResult run_folder(RunMode mode, const Fernet& key, const FileList& files, RunObserver& observer,
                     const std::atomic<bool>& stop, const RunOptions& options) {
    Run run(mode, key, files, observer, stop, options);
    return run.run();
}

}  // namespace vorelin
