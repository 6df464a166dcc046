// Replacement where a rename over a file is not atomic on the disk (FAT, exFAT, NTFS, FUSE and network file
// systems): a chain of steps, each made durable before the next, after which a cut anywhere leaves the old
// content or the new whole under some name, and a record from which the next run finds it again.
//
//   1. the new content, complete and durable, under its temporary T (leftovers.h), and beside it the record
//      R, which holds the file's name (T's carries only a hash of it)
//   2. the file moved aside to A
//   3. T moved to the file's name
//   4. A and R removed
//
// T, A and R share one hash and salt: ".vorelin-<hash>-<salt>" with ".tmp", ".old" and ".nam".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runs/file_error.h"

namespace vorelin {

class Fernet;

// The names of the aside file and the record that go with the temporary `temporary` (a name from
// temporary_name).
[[nodiscard]] std::string aside_name(std::string_view temporary);
[[nodiscard]] std::string record_name(std::string_view temporary);

// Gives the file `file` (its name free now) in the folder `dir_fd` the content of the aside copy `aside`
// again, as a copy made durable under a temporary name and renamed to the free name; the aside copy goes
// last, so that it stays whatever the renames do (a driver may drop the source of a rename that fails:
// fusefat, where it cannot write a long name). 0 or the error.
[[nodiscard]] int put_back(int dir_fd, const std::string& aside, const std::string& file);

// What the next run did with what a cut left of chains, and what it had to leave.
struct ChainReport {
    std::vector<FileFailure> recovered;  // files put back whole; `reason` says how
    std::vector<FileFailure> kept;       // parts that stay; `reason` says why
};

// Finishes or rolls back, in the folder `dir_fd` (shown as `shown`), every chain whose record is among
// `temporaries` (the names of temporary form in it), from what is on the disk: where the file's name holds
// nothing, the old content goes back to it; the aside copy is removed only once the name is known to hold
// the complete new content made from it under `key` (its token or its plaintext). Names it dealt with leave
// `temporaries`; a file it put back joins `files`. Never throws.
void recover_chains(int dir_fd, const std::filesystem::path& shown, std::vector<std::string>& temporaries,
                    std::vector<std::string>& files, const Fernet& key, ChainReport& report) noexcept;

}  // namespace vorelin
