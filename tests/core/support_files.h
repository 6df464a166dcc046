// Small file helpers shared by the core tests.
#pragma once

#include <QStringList>
#include <filesystem>
#include <string>

// Writes `content` as the whole file, creating or truncating it.
void write_file(const std::filesystem::path& path, const std::string& content);

// The names in `dir`, sorted, so that a test sees any file a run left behind.
QStringList entries(const std::filesystem::path& dir);
