// The loop of one folder run. New contents are staged in batches and made durable together; a file counts as
// done, and its progress is reported, only once its new content is durable.
#include "runs/folder_run.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "runs/file_read.h"

namespace vorelin {
namespace {

constexpr const char* not_token_reason = "not encrypted";
constexpr const char* already_reason = "already encrypted with this key";
constexpr const char* bad_token_reason = "a token that cannot be decrypted with this key";

class Run {
public:
    Run(RunMode mode, const Fernet& key, const FileList& files, RunObserver& observer,
        const std::atomic<bool>& stop, const RunOptions& options)
        : decrypting_(mode == RunMode::decrypt),
          key_(key),
          files_(files),
          observer_(observer),
          stop_(stop),
          replacer_(options.batch, decrypting_) {
        result_.total = files.size();
        result_.failures = files.unreachable();
        result_.passed_over = files.other_file_systems();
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
        try {
            {
                std::optional<RegularFile> file(files_.open(i));
                // A file reached twice (itself and a link to it) must see its first new content, which
                // is a new file: open it again once that is in place.
                if (replacer_.holds(file->identity())) {
                    file.reset();
                    if (!commit()) return Step::ended;
                    report_progress(i);
                    file.emplace(files_.open(i));
                }
                if (!file->read_all(buffer_, &stop_)) return Step::cancelled;
                file->close();
                if (!decrypting_) {
                    if (encrypted_already(buffer_.view())) {
                        passed_over(i, already_reason, FileFailure::Cause::already_encrypted);
                        return Step::next;
                    }
                    key_.encrypt_into(buffer_.view(), content_);
                } else {
                    if (!begins_as_token(buffer_.view())) {
                        passed_over(i, not_token_reason, FileFailure::Cause::not_a_token);
                        return Step::next;
                    }
                    try {
                        key_.decrypt_into(buffer_.view(), content_);
                    } catch (const InvalidToken&) {
                        // Damaged or under another key: either way a token, and the loop ends untouched.
                        if (!commit()) return Step::ended;
                        report_progress(i);
                        end_at(RunResult::End::key_error, {files_.path(i), bad_token_reason});
                        return Step::ended;
                    }
                }
                if (!replacer_.stage(*file, content_, i, &stop_)) return Step::cancelled;
            }
            return Step::next;
        } catch (const FileError& error) {
            return file_failed(i, error.failure());
        } catch (const std::bad_alloc&) {
            return file_failed(i, {files_.path(i), "file too large for memory"});
        } catch (const std::exception& error) {
            return file_failed(i, {files_.path(i), error.what()});
        }
    }

    // A token under the run's own key, whole and authentic: encrypting it again would need two decryptions.
    bool encrypted_already(std::string_view content) {
        if (!begins_as_token(content)) return false;
        try {
            key_.decrypt_into(content, content_);
            return true;
        } catch (const InvalidToken&) {
            return false;
        }
    }

    void passed_over(std::size_t i, const char* why, FileFailure::Cause cause) {
        result_.passed_over.push_back({files_.path(i), why, cause});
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
        while (reported_ <= limit && reported_ < files_.size())
            observer_.progress(reported_++, files_.size());
    }

    RunResult cancel() {
        replacer_.discard();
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
    const FileList& files_;
    RunObserver& observer_;
    const std::atomic<bool>& stop_;
    FileReplacer replacer_;
    ByteBuffer buffer_;
    std::string content_;  // the new content of the file at hand; its memory serves every file
    std::vector<std::pair<std::size_t, FileFailure>> failures_;
    std::size_t reported_ = 0;  // positions whose progress has been reported
    RunResult result_;
};

}  // namespace

bool begins_as_token(std::string_view content) noexcept {
    std::size_t at = 0;
    while (at < content.size() && (content[at] == ' ' || (content[at] >= '\t' && content[at] <= '\r'))) ++at;
    return content.substr(at, 6) == "gAAAAA";
}

RunResult run_folder(RunMode mode, const Fernet& key, const FileList& files, RunObserver& observer,
                     const std::atomic<bool>& stop, const RunOptions& options) {
    Run run(mode, key, files, observer, stop, options);
    return run.run();
}

}  // namespace vorelin
