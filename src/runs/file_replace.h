// Whole-file replacement that survives kill -9 and power cuts: a file holds its old or its complete new
// content.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runs/file_error.h"
#include "runs/file_read.h"

namespace vorelin {

// How much new content may wait, written but not yet moved in, before it is made durable and moved in.
struct BatchLimits {
    std::size_t max_files = 256;
    std::size_t max_bytes = std::size_t{64} << 20;
    // Besides the size limits: a batch older than this is full, so that progress keeps moving.
    std::chrono::milliseconds max_age{200};
};

// The coming content of one file, written piece by piece into a temporary beside it. Where the file system
// has unnamed temporaries, nothing of it is visible under any name until its batch is committed; dropping it
// leaves no trace.
class NewContent {
public:
    NewContent() noexcept;
    ~NewContent();
    NewContent(NewContent&&) noexcept;
    NewContent& operator=(NewContent&&) noexcept;

    // Appends `bytes`. Throws FileError.
    void write(std::string_view bytes);
    // Once the content is complete: gives the new file the old one's owner, group and mode, as far as the
    // process may (after the content, since writing clears set-id bits). Any thread may call it; stage()
    // calls it if the caller did not. Throws FileError.
    void complete();
    [[nodiscard]] std::uint64_t size() const noexcept;
    // A temporary with a name of its own in the file's folder, visible until it is renamed: what is written
    // there before it is known to be right can be seen by others.
    [[nodiscard]] bool named() const noexcept;
    [[nodiscard]] explicit operator bool() const noexcept { return impl_ != nullptr; }

    struct Impl;

private:
    friend class FileReplacer;
    std::unique_ptr<Impl> impl_;
};

// Replaces files in batches. The new content of each file goes to a temporary beside it (through a symbolic
// link, beside the link's final target), with the old file's owner, group, mode, ACL and extended attributes
// as far as the process may set them. A full batch is set aside while its data goes to disk in the
// background, and the next one is staged meanwhile; committing a batch links every temporary in under a name
// of its own (see leftovers.h), makes them durable, moves each over its file in staging order, and makes the
// renames durable: on any file system, with or without a journal, each file then holds its old or its
// complete new content whenever the power fails. Until its batch is committed a file is unchanged. A
// temporary never outlives a failure; a kill -9 or a power cut during a commit can leave temporaries, which
// the next run removes (remove_leftovers).
class FileReplacer {
public:
    // With `stop_at_failure`, the first file that fails to be moved in ends the commit: its outcome is the
    // last one, and it and every later staged file keep their old content. With `secret`, the new contents
    // are plaintexts that are known to be right only once complete (a decryption checks a token's HMAC at
    // its end): nothing of one gets a name in a folder before NewContent::complete(); where the folder has
    // no unnamed temporaries it is written to one outside (the user's runtime or temporary folder) and
    // copied beside its file at complete().
    explicit FileReplacer(BatchLimits limits = {}, bool stop_at_failure = false, bool secret = false);
    ~FileReplacer();  // discards what is staged
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // Opens an unnamed temporary for the coming content of `file`, the file just read, in its own directory.
    // Touches none of the replacer's state, so any thread may call it. Empty where the file system has no
    // unnamed temporaries: the file then goes through open(). A file the user may not write is refused.
    // Throws FileError.
    [[nodiscard]] static NewContent open_unnamed(const RegularFile& file);
    // As open_unnamed, with a named temporary where the file system has no unnamed ones: every file staged
    // before is then committed first, and this one must be staged before the next is opened.
    [[nodiscard]] NewContent open(const RegularFile& file);
    // As open_unnamed, with a named temporary where the file system has no unnamed ones but takes many files
    // at once (a network file system; for a secret content, an unnamed one outside the folder until it is
    // complete). Touches none of the replacer's state, so any thread may call it, for files in flight at
    // once. Empty where files go one at a time (other file systems, Windows): the file then goes through
    // open().
    [[nodiscard]] NewContent open_beside(const RegularFile& file) const;
    // Adds complete new content, opened by open_unnamed or open for a file read, to the open batch; it moves
    // in at the commit only if the file's name still holds that very file, unchanged since it was read.
    // `position` as below. Throws FileError (nothing is kept).
    void stage(NewContent content, std::size_t position);

    // Writes `content` as the coming content of `file`, the file just read, in its own directory; the file
    // itself is not changed yet. At the commit it is moved in only if the file's name still holds that very
    // file, unchanged since it was read. A file the user may not write is refused. `position` is the
    // caller's number for the file, increasing from file to file, given back with its outcome. Throws
    // FileError; false when `stop` was raised meanwhile (nothing is kept).
    [[nodiscard]] bool stage(const RegularFile& file, std::string_view content, std::size_t position,
                             const std::atomic<bool>* stop = nullptr);

    // True when the open batch should be set aside before another file is staged.
    [[nodiscard]] bool full() const noexcept;

    struct Outcome {
        std::size_t position = 0;  // as given to stage
        std::optional<FileFailure> failure;
    };
    // Commits the batch set aside before, if any, then sets the open batch aside and starts its write-out.
    // Returns the outcomes of the files committed since the last call, in staging order.
    [[nodiscard]] std::vector<Outcome> rotate();

    // Commits everything staged; returns the outcomes of the files committed since the last call, in staging
    // order. Nothing is staged afterwards.
    [[nodiscard]] std::vector<Outcome> commit();

    // Drops every staged content; the files keep their old content.
    void discard() noexcept;

    // The temporaries that stay in the folders, each with why (one that could not be removed, or parts of a
    // replacement chain that the next run must put back), since the last call.
    [[nodiscard]] std::vector<FileFailure> take_left();

    // The position of the oldest file staged and not yet committed, if any.
    [[nodiscard]] std::optional<std::size_t> oldest_staged() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Replaces one file's whole content durably; a link's target gets the content. Throws FileError.
inline void replace_file(const std::filesystem::path& path, std::string_view content) {
    RegularFile file(path);
    file.close();
    FileReplacer replacer(BatchLimits{1, 0, std::chrono::milliseconds{0}}, true);
    (void)replacer.stage(file, content, 0);
    std::vector<FileReplacer::Outcome> outcomes = replacer.commit();
    if (!outcomes.empty() && outcomes.front().failure) {
        const FileFailure& failure = *outcomes.front().failure;
        throw FileError(failure);
    }
}

}  // namespace vorelin
