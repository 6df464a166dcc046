/*
 * Writes test files byte for byte, without newline translation, and lists a folder's names sorted,
 * because directory iteration has no specified order.
 */
#include "core/support_files.h"

#include <fstream>

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

QStringList entries(const std::filesystem::path& dir) {
    QStringList names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir))
        names << QString::fromStdString(entry.path().filename().string());
    names.sort();
    return names;
}
