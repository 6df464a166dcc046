/*
 * Fixtures are written and listed through std::filesystem, while bulk content is computed from a
 * seed or block index, so a test can make the expected bytes again instead of keeping them.
 */
#include "support/files.h"

#include <QtGlobal>
#include <cstring>
#include <fstream>
#include <random>

namespace test {

std::filesystem::path path_of(const QString& text) {
    return std::filesystem::path(text.toStdU16String()).make_preferred();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes what is still buffered, so the check below catches a failed open, write or
    // flush alike.
    out.close();
    if (!out) qFatal("cannot write the fixture %s", path.string().c_str());
}

QStringList entries(const std::filesystem::path& dir) {
    QStringList names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != ".vorelin-lock") names << QString::fromStdString(name);
    }
    names.sort();
    return names;
}

void fill_block(std::uint64_t index, char* out, std::size_t size) {
    // Multiplying by an odd constant is one-to-one modulo 2^64, so different indexes start from
    // different states. The + 1 keeps block 0 from starting at zero, which the shifts could never
    // leave.
    std::uint64_t x = index * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

}  // namespace test
