// The one conversion between a path as the window shows it and a path as the core takes it, and the form
// a path takes inside a shown text.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <filesystem>

inline std::filesystem::path to_path(const QString& text) {
#ifdef Q_OS_WIN
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

inline QString from_path(const std::filesystem::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// `path` as it stands inside a text of either language: wrapped in Unicode isolates, the whole in a
// left-to-right isolate (LRI ... PDI) and each name in a first-strong isolate (FSI ... PDI). The text around
// it, Arabic or English, then cannot pull the separators to the other end, and names in Arabic keep their
// place in the path while each still reads right to left. `lead` (the "..." of a shortened path) stands
// first, at the left. The marks are invisible; the separators are the system's own (`\` on Windows), and
// nothing else of the path changes.
[[nodiscard]] QString path_text(const QString& path, const QString& lead = QString());
