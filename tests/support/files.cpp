#include "support/files.h"

#include <QtGlobal>
#include <fstream>
#include <random>

namespace test {

void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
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

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

}  // namespace test
