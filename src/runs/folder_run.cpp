// The loop of one folder run. Workers read and transform files at once, each streaming its file through
// fixed buffers into an unnamed temporary; the run's own thread takes their results in list order, stages
// and commits them in batches, and reports: a file counts as done, and its progress is reported, only once
// its new content is durable. Nothing a worker writes is visible under any name before the run's thread
// commits it, so a failure, the end of a decryption or a stop drops every later result without a trace.
#include "runs/folder_run.h"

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
#include "runs/file_read.h"

namespace vorelin {
namespace {

constexpr const char* not_token_reason = "not encrypted";
constexpr const char* already_reason = "already encrypted with this key";
constexpr const char* bad_token_reason = "a token that cannot be decrypted with this key";

// Bytes read at once: large enough that a read costs little next to the cipher, small enough that a stop is
// seen within milliseconds and that every worker's buffers together stay a few MiB.
constexpr std::size_t read_piece_bytes = std::size_t{1} << 20;
// Results waiting to be taken, per worker: enough that a slow commit does not idle the workers.
constexpr std::size_t ahead_per_worker = 4;
// How often the run's thread looks at the stop flag and at the file at hand while it waits.
constexpr auto poll_every = std::chrono::milliseconds(50);
// The least time between two reports of progress within a file.
constexpr auto within_every = std::chrono::milliseconds(250);

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Tells, piece by piece, whether a text begins as every token of a real time does (see begins_as_token).
class TokenHead {
public:
    enum class Verdict { undecided, token, not_token };

    Verdict feed(std::string_view piece) {
        for (char c : piece) {
            if (verdict_ != Verdict::undecided) break;
            if (seen_ == 0 && is_space(c)) continue;
            if (c != prefix_[seen_]) {
                verdict_ = Verdict::not_token;
            } else if (++seen_ == sizeof prefix_ - 1) {
                verdict_ = Verdict::token;
            }
        }
        return verdict_;
    }
    [[nodiscard]] bool token() const noexcept { return verdict_ == Verdict::token; }

private:
    static constexpr char prefix_[] = "gAAAAA";
    std::size_t seen_ = 0;
    Verdict verdict_ = Verdict::undecided;
};

// One file's read and transform, done by a worker (or by the run's thread) and taken by the run's thread.
struct Work {
    enum class Kind {
        staged,       // `content` is the complete new content
        passed_over,  // left as it is on purpose: `failure` says why
        failed,       // `failure`
        bad_token,    // decryption: a token that cannot be decrypted
        cancelled,    // the run is ending
        serial,       // needs a named temporary: the run's thread does it, one file at a time
    };
    Kind kind = Kind::cancelled;
    NewContent content;
    FileFailure failure;
    FileIdentity identity;
    std::uint64_t commits_seen = 0;  // commits completed before the file was opened
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> bytes_total{0};
    bool done = false;  // guarded by the pool's mutex
};

// The pieces of one file, with the first ones kept back while it is found out whether the file is a token.
class Pieces {
public:
    Pieces(RegularFile& file, char* buffer) : file_(file), buffer_(buffer) {}

    std::string_view next() {
        if (!kept_.empty()) return std::exchange(kept_, {});
        return {buffer_, file_.read_some(buffer_, read_piece_bytes)};
    }
    // The next call of next() gives `piece` again.
    void keep(std::string_view piece) { kept_ = piece; }
    void again() {
        kept_ = {};
        file_.rewind();
    }

private:
    RegularFile& file_;
    char* buffer_;
    std::string_view kept_;
};

// Writes a large file's new content into its temporary on a thread of its own, so that the file system's
// copying overlaps the cipher instead of adding to it; a small file's goes straight in. Whoever feeds it,
// one call at a time, may be the stream's helper thread.
class ContentWriter {
public:
    ContentWriter() = default;
    ~ContentWriter() {
        abandon();
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ContentWriter(const ContentWriter&) = delete;
    ContentWriter& operator=(const ContentWriter&) = delete;

    void begin(NewContent& out, bool background) {
        out_ = &out;
        background_ = background;
        if (!background_) return;
        if (!thread_.joinable()) {
            for (auto& buffer : buffers_) buffer.data = std::make_unique_for_overwrite<char[]>(buffer_bytes);
            thread_ = std::thread([this] { run(); });
        }
        filling_ = &buffers_[0];
        filling_->size = 0;
        next_ = 1;
    }

    void write(std::string_view bytes) {
        if (!background_) return out_->write(bytes);
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), buffer_bytes - filling_->size);
            std::memcpy(filling_->data.get() + filling_->size, bytes.data(), take);
            filling_->size += take;
            bytes.remove_prefix(take);
            if (filling_->size == buffer_bytes) hand_over();
        }
    }

    // Everything written is in the temporary. Throws what writing threw.
    void end() {
        if (!background_) return;
        if (filling_->size != 0) hand_over();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queued_ == 0; });
        background_ = false;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    // Stops writing: the temporary is no longer touched once this returns.
    void abandon() noexcept {
        if (!background_) return;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queued_ == 0; });
        error_ = nullptr;
        background_ = false;
    }

private:
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // Queues the buffer being filled and waits until the next one is free.
    void hand_over() {
        std::unique_lock lock(mutex_);
        if (error_) {
            idle_.wait(lock, [&] { return queued_ == 0; });
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
        queue_[(head_ + queued_++) % buffers_.size()] = filling_;
        wake_.notify_one();
        Buffer* next = &buffers_[next_];
        next_ = (next_ + 1) % buffers_.size();
        idle_.wait(lock, [&] { return queued_ < buffers_.size(); });
        filling_ = next;
        filling_->size = 0;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || queued_ != 0; });
            if (queued_ == 0) return;
            Buffer* buffer = queue_[head_];
            const bool skip = error_ != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            if (!skip) {
                try {
                    out_->write({buffer->data.get(), buffer->size});
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (failure) error_ = failure;
            head_ = (head_ + 1) % buffers_.size();
            --queued_;
            idle_.notify_all();
        }
    }

    NewContent* out_ = nullptr;
    bool background_ = false;
    std::array<Buffer, 3> buffers_;
    Buffer* filling_ = nullptr;
    std::size_t next_ = 0;  // the buffer filled after the current one
    // Shared with the thread.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::array<Buffer*, 3> queue_{};
    std::size_t head_ = 0, queued_ = 0;
    std::exception_ptr error_;
    bool quit_ = false;
    std::thread thread_;
};

// Everything one thread needs to transform files: the streams, their helper thread, a read buffer.
class Transformer {
public:
    Transformer(const Fernet& key, bool decrypting)
        : decrypting_(decrypting),
          encryptor_(key, &pipeline_),
          decryptor_(key, &pipeline_),
          buffer_(std::make_unique_for_overwrite<char[]>(read_piece_bytes)) {}

    // Reads `file` and writes its new content into what `open` gives (empty: the file needs the run's
    // thread). `stopped` is polled between pieces. Throws FileError.
    template <typename Open, typename Stopped>
    Work::Kind transform(RegularFile& file, Work& work, Open open, Stopped stopped) {
        work.bytes_total.store(file.state().size, std::memory_order_relaxed);
        Pieces pieces(file, buffer_.get());
        const bool token = begins_as_token(pieces, stopped);
        if (stopped()) return Work::Kind::cancelled;
        if (decrypting_ && !token) {
            work.failure = {file.path(), not_token_reason, FileFailure::Cause::not_a_token};
            return Work::Kind::passed_over;
        }
        if (!decrypting_ && token) {
            // A token under the run's own key, whole and authentic: encrypting it again would need two
            // decryptions. Anything else that looks like a token is content like any other.
            std::optional<bool> valid = authentic(pieces, stopped, false);
            if (!valid) return Work::Kind::cancelled;
            if (*valid) {
                work.failure = {file.path(), already_reason, FileFailure::Cause::already_encrypted};
                return Work::Kind::passed_over;
            }
            pieces.again();
        }
        NewContent content = open(file);
        if (!content) return Work::Kind::serial;
        writer_.begin(content, file.state().size >= TokenPipeline::pipeline_from_bytes);
        struct Abandon {
            ContentWriter& writer;
            ~Abandon() { writer.abandon(); }
        } abandon{writer_};  // before `content` goes, whatever way this ends
        if (decrypting_) {
            // Where the temporary has a name, plaintext goes there only once the whole token checked out.
            if (content.named()) {
                std::optional<bool> valid = authentic(pieces, stopped, false);
                if (!valid) return Work::Kind::cancelled;
                if (!*valid) return Work::Kind::bad_token;
                pieces.again();
            }
            std::optional<bool> valid = authentic(pieces, stopped, true, &work);
            if (!valid) return Work::Kind::cancelled;
            if (!*valid) return Work::Kind::bad_token;
        } else if (!encrypt(pieces, stopped, work)) {
            return Work::Kind::cancelled;
        }
        writer_.end();
        content.complete();
        work.content = std::move(content);
        return Work::Kind::staged;
    }

private:
    template <typename Stopped>
    static bool begins_as_token(Pieces& pieces, Stopped stopped) {
        TokenHead head;
        std::string_view piece = pieces.next();
        if (head.feed(piece) != TokenHead::Verdict::undecided || piece.empty()) {
            pieces.keep(piece);
            return head.token();
        }
        // Only white space so far: read on, then start again from the beginning.
        do {
            piece = pieces.next();
        } while (!piece.empty() && head.feed(piece) == TokenHead::Verdict::undecided && !stopped());
        pieces.again();
        return head.token();
    }

    // Whether the rest of the pieces is a token under the key, its plaintext written out if `write_out`;
    // nothing when stopped.
    template <typename Stopped>
    std::optional<bool> authentic(Pieces& pieces, Stopped stopped, bool write_out, Work* work = nullptr) {
        if (write_out) {
            decryptor_.begin([this](std::string_view plain) { writer_.write(plain); });
        } else {
            decryptor_.begin([](std::string_view) {});
        }
        try {
            std::uint64_t read = 0;
            for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
                if (stopped()) return std::nullopt;
                decryptor_.update(piece);
                read += piece.size();
                if (work != nullptr) work->bytes_read.store(read, std::memory_order_relaxed);
            }
            decryptor_.finish();
            return true;
        } catch (const InvalidToken&) {
            return false;
        }
    }

    template <typename Stopped>
    bool encrypt(Pieces& pieces, Stopped stopped, Work& work) {
        encryptor_.begin([this](std::string_view text) { writer_.write(text); });
        // The helper thread may still be feeding the writer: a token left unfinished is finished before the
        // content goes.
        struct Unfinished {
            FernetEncryptor& encryptor;
            bool open = true;
            ~Unfinished() {
                if (!open) return;
                try {
                    encryptor.finish();
                } catch (...) {
                }
            }
        } unfinished{encryptor_};
        std::uint64_t read = 0;
        for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
            if (stopped()) return false;
            encryptor_.update(piece);
            read += piece.size();
            work.bytes_read.store(read, std::memory_order_relaxed);
        }
        unfinished.open = false;
        encryptor_.finish();
        return true;
    }

    bool decrypting_;
    ContentWriter writer_;    // before the streams, whose sinks use it
    TokenPipeline pipeline_;  // before the streams, which use it until they go
    FernetEncryptor encryptor_;
    FernetDecryptor decryptor_;
    std::unique_ptr<char[]> buffer_;
};

std::size_t worker_count(const RunOptions& options, std::size_t files) {
    std::size_t n = options.workers;
    if (n == 0) n = std::min<std::size_t>(std::thread::hardware_concurrency(), RunOptions::max_workers);
    return std::max<std::size_t>(std::min(n, files), 1);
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
          replacer_(options.batch, decrypting_),
          max_age_(options.batch.max_age),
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
            ahead_ = worker_count_ * ahead_per_worker;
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
            if (!take(replacer_.rotate())) return finish();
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
        std::optional<Transformer> transformer;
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
                      [](const RegularFile& file) { return FileReplacer::open_unnamed(file); });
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
    void transform(std::size_t i, Work& work, Transformer& transformer, Open open) {
        try {
            std::optional<RegularFile> file;
            {
                // The list keeps the folders on the way open, for one thread at a time.
                std::lock_guard lock(open_mutex_);
                file.emplace(files_.open(i));
            }
            work.identity = file->identity();
            work.kind = transformer.transform(*file, work, open, [this] { return quitting(); });
        } catch (const FileError& error) {
            fail(work, error.failure());
        } catch (const std::bad_alloc&) {
            fail(work, {files_.path(i), "out of memory"});
        } catch (const std::exception& error) {
            fail(work, {files_.path(i), error.what()});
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
            if (works_.empty() || works_.front()->done) break;
            if (stopped()) return Step::cancelled;
            const Work& head = *works_.front();
            lock.unlock();
            if (std::chrono::steady_clock::now() - since >= max_age_ && replacer_.oldest_staged()) {
                if (!commit()) return Step::ended;
                report_progress(i);
            }
            report_within(i, head);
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
            // A named temporary, one at a time, or a file reached twice whose first new content was not in
            // place when it was read: everything before goes first, then the file is read again.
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
    bool commit() { return take(replacer_.commit()); }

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
    std::size_t worker_count_;
    std::optional<Transformer> own_transformer_;  // for the files done on the run's thread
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
    std::mutex open_mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace

bool begins_as_token(std::string_view content) noexcept {
    std::size_t at = 0;
    while (at < content.size() && is_space(content[at])) ++at;
    return content.substr(at, 6) == "gAAAAA";
}

RunResult run_folder(RunMode mode, const Fernet& key, const FileList& files, RunObserver& observer,
                     const std::atomic<bool>& stop, const RunOptions& options) {
    Run run(mode, key, files, observer, stop, options);
    return run.run();
}

}  // namespace vorelin
