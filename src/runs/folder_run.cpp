// The loop of one folder run. New contents are staged in batches and made durable together; a file counts as
// done, and its progress is reported, only once its new content is durable.
#include "runs/folder_run.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "runs/file_read.h"

namespace vorelin {
namespace {

class Run {
public:
    Run(RunMode mode, const Fernet& key, const std::vector<std::filesystem::path>& files,
        RunObserver& observer, const std::atomic<bool>& stop, const RunOptions& options)
        : decrypting_(mode == RunMode::decrypt),
          key_(key),
          files_(files),
          observer_(observer),
          stop_(stop),
          replacer_(options.batch, decrypting_) {
        result_.total = files.size();
    }

    RunResult run() {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            report_progress(i);
            if (stop_.load(std::memory_order_relaxed)) return cancel();
            switch (handle(i)) {
                case Step::next:
                    break;
                case Step::cancelled:
                    return cancel();
                case Step::ended:
                    return finish();
            }
            if (!replacer_.full()) continue;
            // Committing waits for the disk; a stop raised meanwhile should not wait for it.
            if (stop_.load(std::memory_order_relaxed)) return cancel();
            if (!take(replacer_.rotate())) return finish();
        }
        if (stop_.load(std::memory_order_relaxed)) return cancel();
        if (!commit()) return finish();
        report_progress(files_.size());
        return finish();
    }

private:
    enum class Step { next, cancelled, ended };

    Step handle(std::size_t i) {
        const std::filesystem::path& path = files_[i];
        std::optional<FileIdentity> identity;
        try {
            {
                std::optional<RegularFile> file(std::in_place, path);
                identity = file->identity();
                // A file reached twice (itself and a link to it) must see its first new content, which
                // is a new file: open it again once that is in place.
                auto same = [&](const Pending& pending) { return pending.identity == *identity; };
                if (std::find_if(pending_.begin(), pending_.end(), same) != pending_.end()) {
                    file.reset();
                    if (!commit()) return Step::ended;
                    report_progress(i);
                    file.emplace(path);
                    identity = file->identity();
                }
                if (!file->read_all(buffer_, &stop_)) return Step::cancelled;
            }
            if (!decrypting_) {
                key_.encrypt_into(buffer_.view(), content_);
            } else {
                if (!looks_like_token(buffer_.view())) {
                    ++result_.skipped;
                    return Step::next;
                }
                try {
                    key_.decrypt_into(buffer_.view(), content_);
                } catch (const InvalidToken&) {
                    if (!commit()) return Step::ended;
                    report_progress(i);
                    result_.end = RunResult::End::key_error;
                    result_.stopped_at = path;
                    return Step::ended;
                }
            }
            if (!replacer_.stage(path, content_, &stop_)) return Step::cancelled;
            pending_.push_back({i, *identity});
            return Step::next;
        } catch (const FileError& error) {
            return file_failed(i, error.reason());
        } catch (const std::bad_alloc&) {
            return file_failed(i, "file too large for memory");
        } catch (const std::exception& error) {
            return file_failed(i, error.what());
        }
    }

    Step file_failed(std::size_t i, std::string reason) {
        if (!decrypting_) {
            failures_.push_back({i, {files_[i], std::move(reason)}});
            return Step::next;
        }
        if (!commit()) return Step::ended;
        report_progress(i);
        end_at(i, std::move(reason));
        return Step::ended;
    }

    void end_at(std::size_t i, std::string reason) {
        result_.end = RunResult::End::file_error;
        result_.stopped_at = files_[i];
        result_.failures.push_back({files_[i], std::move(reason)});
    }

    // Makes every staged file durable and moves it in. False when a failure ended a decryption.
    bool commit() { return take(replacer_.commit()); }

    // Counts the outcomes of committed files, oldest first. False when a failure ended a decryption, whose
    // progress is then reported up to the failed file.
    bool take(std::vector<FileReplacer::Outcome> outcomes) {
        for (FileReplacer::Outcome& outcome : outcomes) {
            std::size_t position = pending_.front().position;
            pending_.pop_front();
            if (!outcome.error) {
                ++result_.done;
            } else if (!decrypting_) {
                failures_.push_back({position, {files_[position], outcome.error->reason()}});
            } else {
                pending_.clear();
                report_progress(position);
                end_at(position, outcome.error->reason());
                return false;
            }
        }
        return true;
    }

    // Reports every position up to `next` whose earlier files are all done: files still waiting for their
    // batch hold the report back.
    void report_progress(std::size_t next) {
        std::size_t limit = pending_.empty() ? next : pending_.front().position;
        while (reported_ <= limit && reported_ < files_.size())
            observer_.progress(reported_++, files_.size());
    }

    RunResult cancel() {
        replacer_.discard();
        pending_.clear();
        result_.end = RunResult::End::cancelled;
        return finish();
    }

    RunResult finish() {
        std::stable_sort(failures_.begin(), failures_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& failure : failures_) result_.failures.push_back(std::move(failure.second));
        failures_.clear();
        return std::move(result_);
    }

    bool decrypting_;
    const Fernet& key_;
    const std::vector<std::filesystem::path>& files_;
    RunObserver& observer_;
    const std::atomic<bool>& stop_;
    FileReplacer replacer_;
    ByteBuffer buffer_;
    std::string content_;  // the new content of the file at hand; its memory serves every file
    struct Pending {
        std::size_t position;
        FileIdentity identity;
    };
    std::deque<Pending> pending_;  // staged files not yet committed, in staging order
    std::vector<std::pair<std::size_t, FileFailure>> failures_;
    std::size_t reported_ = 0;  // positions whose progress has been reported
    RunResult result_;
};

}  // namespace

RunResult run_folder(RunMode mode, const Fernet& key, const std::vector<std::filesystem::path>& files,
                     RunObserver& observer, const std::atomic<bool>& stop, const RunOptions& options) {
    Run run(mode, key, files, observer, stop, options);
    return run.run();
}

}  // namespace vorelin
