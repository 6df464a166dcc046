// Whole-file replacement that survives kill -9 and power cuts: a file holds its old or its complete new
// content.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runs/file_error.h"

namespace vorelin {

// How much new content may wait, written but not yet moved in, before it is made durable and moved in.
struct BatchLimits {
    std::size_t max_files = 256;
    std::size_t max_bytes = std::size_t{64} << 20;
    // Besides the size limits: a batch older than this is committed, so that progress keeps moving.
    std::chrono::milliseconds max_age{200};
};

// Replaces files in batches. The new content of each file goes to a temporary beside it (through a symbolic
// link, beside the link's final target); commit() makes all of them durable together, then moves each over
// its file in staging order, then syncs every directory touched. Until commit() the files are unchanged, and
// whatever happens, a temporary never outlives a failure; after kill -9 at most one complete temporary can
// be left, the one between being linked in and being renamed.
class FileReplacer {
public:
    explicit FileReplacer(BatchLimits limits = {});
    ~FileReplacer();  // discards what is staged
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // Writes `content` as the coming content of `path`; the file itself is not changed yet. A file the user
    // may not write is refused. Throws FileError; false when `stop` was raised meanwhile (nothing is kept).
    [[nodiscard]] bool stage(const std::filesystem::path& path, std::string_view content,
                             const std::atomic<bool>* stop = nullptr);

    [[nodiscard]] std::size_t staged_files() const noexcept;
    // True when the batch should be committed before another file is staged.
    [[nodiscard]] bool full() const noexcept;

    struct Outcome {
        std::size_t index = 0;  // position in staging order
        std::optional<FileError> error;
    };
    // Makes the staged contents durable and moves them in, in staging order; returns one outcome per file
    // handled, in that order. With `stop_at_failure`, the first failed file ends the commit: its outcome is
    // the last one, and it and every later staged file keep their old content. The batch is empty afterwards.
    [[nodiscard]] std::vector<Outcome> commit(bool stop_at_failure);

    // Drops every staged content; the files keep their old content.
    void discard() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Replaces one file's whole content durably. Throws FileError.
void replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vorelin
