// The loop of one folder run over its file list: read, transform, replace, report.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "keys/fernet.h"
#include "runs/file_replace.h"

namespace vorelin {

enum class RunMode { encrypt, decrypt };

// Called on the run's own thread, in order.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // `current` files of `total` are done and durable; the file at position `current` comes next.
    // Called once for each position 0 .. total-1 (the caller reports total/total itself).
    virtual void progress(std::size_t current, std::size_t total) = 0;
};

struct FileFailure {
    std::filesystem::path path;
    std::string reason;  // the system's reason, English
};

struct RunResult {
    enum class End {
        completed,   // every file was handled (in encryption, failed files are in `failures`)
        key_error,   // decryption met a token that failed authentication; it and later files untouched
        file_error,  // decryption could not read or write a file (`failures` holds it); later files untouched
        cancelled,   // the stop flag was raised; the file at hand kept its old content
    };
    End end = End::completed;
    std::size_t total = 0;              // files in the list
    std::size_t done = 0;               // files whose new content is durable
    std::size_t skipped = 0;            // decryption: files that are no token at all, left as they are
    std::vector<FileFailure> failures;  // encryption: every failed file; decryption: the one that ended it
    std::filesystem::path stopped_at;   // key_error / file_error: the file that ended the loop
};

struct RunOptions {
    // New contents are made durable in batches of this size; every file is still reported done only once
    // its new content is durable.
    BatchLimits batch;
};

// Runs `mode` over `files` in list order. Never throws for one file's failure; `stop` is polled between files
// and between chunks of a large file.
[[nodiscard]] RunResult run_folder(RunMode mode, const Fernet& key,
                                   const std::vector<std::filesystem::path>& files, RunObserver& observer,
                                   const std::atomic<bool>& stop, const RunOptions& options = {});

}  // namespace vorelin
