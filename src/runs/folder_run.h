// The loop of one folder run over its file list: read, transform, replace, report.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/fernet.h"
#include "runs/file_replace.h"
#include "runs/file_walk.h"

namespace vorelin {

enum class RunMode { encrypt, decrypt };

// Called on the run's own thread, in order.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The folder is held, its leftovers are cleared and its `total` files listed: the run begins.
    virtual void started(std::size_t total) { (void)total; }
    // `current` files of `total` are done and durable; the file at position `current` comes next.
    // Called once for each position 0 .. total-1 (the caller reports total/total itself).
    virtual void progress(std::size_t current, std::size_t total) = 0;
    // The file at position `current` is `fraction` (0 < fraction < 1) read and transformed, so that a bar
    // can move between current and current + 1 during a large file. Comes between progress(current) and
    // progress(current + 1), with a rising fraction, a few times a second at most.
    virtual void progress_within(std::size_t current, std::size_t total, double fraction) {
        (void)current, (void)total, (void)fraction;
    }
};

struct RunResult {
    enum class End {
        completed,   // every file was handled (in encryption, failed files are in `failures`)
        key_error,   // decryption met a token it could not decrypt (`ended_at`); it and later files untouched
        file_error,  // decryption could not read or write a file (`ended_at`); later files untouched
        cancelled,   // the stop flag was raised; the file at hand kept its old content
    };
    End end = End::completed;
    std::size_t total = 0;  // files in the list
    std::size_t done = 0;   // files whose new content is durable
    // What was not done: folders and files the walk could not reach, and in encryption every file that
    // failed, in list order.
    std::vector<FileFailure> failures;
    // What was left as it is on purpose: plain files in decryption, files already encrypted under the run's
    // key in encryption, folders on another file system.
    std::vector<FileFailure> passed_over;
    std::optional<FileFailure> ended_at;  // key_error / file_error: the file that ended the loop
    // Temporaries that stay in the folders after the run, each with why: an earlier run's that this one may
    // not clear, and its own that could not be removed.
    std::vector<FileFailure> temporaries_left;
    // Files whose replacement an earlier run's crash or power cut cut off, put back whole before the run.
    std::vector<FileFailure> recovered;

    [[nodiscard]] std::size_t count(FileFailure::Cause cause) const noexcept {
        std::size_t n = 0;
        for (const FileFailure& item : passed_over) n += item.reason.code == cause ? 1 : 0;
        return n;
    }
};

struct RunOptions {
    // New contents are made durable in batches of this size; every file is still reported done only once
    // its new content is durable.
    BatchLimits batch;
    // Files read and transformed at once; 0: as many as the process has CPUs (usable_cpus), up to
    // max_workers.
    std::size_t workers = 0;
    static constexpr std::size_t max_workers = 8;
};

// Runs `mode` over `files`: several files are read and transformed at once, each streamed through fixed
// buffers, and committed in list order, so that progress, failures and the end come as from one file after
// the other. Never throws for one file's failure; `stop` is polled between files and between chunks of a
// large file, and ends the run within a fraction of a second, every file holding its old or its new content.
// Encryption passes over a file that already is a token under `key`; decryption passes over a file that does
// not begin as a token does, and ends at the first that begins so but cannot be decrypted.
[[nodiscard]] RunResult run_folder(RunMode mode, const Fernet& key, const FileList& files,
                                   RunObserver& observer, const std::atomic<bool>& stop,
                                   const RunOptions& options = {});

}  // namespace vorelin
