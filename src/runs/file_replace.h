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
    // Besides the size limits: a batch older than this is full, so that progress keeps moving.
    std::chrono::milliseconds max_age{200};
};

// Replaces files in batches. The new content of each file goes to a temporary beside it (through a symbolic
// link, beside the link's final target). A full batch is set aside while its data goes to disk in the
// background, and the next one is staged meanwhile; committing a batch makes all its temporaries durable,
// moves each over its file in staging order, and syncs every directory touched. Until its batch is committed
// a file is unchanged. Whatever happens, a temporary never outlives a failure; after kill -9 at most one
// complete temporary can be left, the one between being linked in and being renamed.
class FileReplacer {
public:
    // With `stop_at_failure`, the first file that fails to be moved in ends the commit: its outcome is the
    // last one, and it and every later staged file keep their old content.
    explicit FileReplacer(BatchLimits limits = {}, bool stop_at_failure = false);
    ~FileReplacer();  // discards what is staged
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // Writes `content` as the coming content of `path`; the file itself is not changed yet. A file the user
    // may not write is refused. Throws FileError; false when `stop` was raised meanwhile (nothing is kept).
    // Files are numbered in staging order from 0.
    [[nodiscard]] bool stage(const std::filesystem::path& path, std::string_view content,
                             const std::atomic<bool>* stop = nullptr);

    // True when the open batch should be set aside before another file is staged.
    [[nodiscard]] bool full() const noexcept;

    struct Outcome {
        std::size_t index = 0;  // number in staging order
        std::optional<FileError> error;
    };
    // Commits the batch set aside before, if any, then sets the open batch aside and starts its write-out.
    // Returns the outcomes of the files committed since the last call, in staging order.
    [[nodiscard]] std::vector<Outcome> rotate();

    // Commits everything staged; returns the outcomes of the files committed since the last call, in staging
    // order. Nothing is staged afterwards.
    [[nodiscard]] std::vector<Outcome> commit();

    // Drops every staged content; the files keep their old content.
    void discard() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Replaces one file's whole content durably. Throws FileError.
inline void replace_file(const std::filesystem::path& path, std::string_view content) {
    FileReplacer replacer(BatchLimits{1, 0, std::chrono::milliseconds{0}}, true);
    (void)replacer.stage(path, content);
    std::vector<FileReplacer::Outcome> outcomes = replacer.commit();
    if (!outcomes.empty() && outcomes.front().error) throw *outcomes.front().error;
}

}  // namespace vorelin
