// What the test areas share: fixture files and reproducible random content.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace test {

// A path the tests get as a QString (a QTemporaryDir's, a child process's argument) as the core takes it,
// with the system's own separators, so that it compares equal to the paths a run reports.
[[nodiscard]] std::filesystem::path path_of(const QString& text);

// Writes `content` as the whole file, creating its folders and truncating an old file; a fixture that cannot
// be written ends the test program.
void write_file(const std::filesystem::path& path, std::string_view content);

// The names in `dir`, sorted, so that a test sees any file a run left behind; but the lock file of a run
// that still holds the folder (runs/folder_lock.h), which the tests of the lock look at themselves.
[[nodiscard]] QStringList entries(const std::filesystem::path& dir);

// `n` bytes from a generator seeded with `seed`: the same bytes on every run and platform.
[[nodiscard]] std::string random_bytes(std::size_t n, std::uint32_t seed);

// Fills `out` with block `index` of a large test file (`size` a multiple of 8): different in every block, and
// cheap enough to make again for the comparison.
void fill_block(std::uint64_t index, char* out, std::size_t size);

}  // namespace test
