// The failure of one file in a folder run: which file, and the system's reason.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorelin {

class FileError : public std::runtime_error {
public:
    FileError(std::filesystem::path path, std::string reason)
        : std::runtime_error(message(path, reason)), path_(std::move(path)), reason_(std::move(reason)) {}

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    // UTF-8 on every platform, where path::string() could fail on Windows.
    static std::string message(const std::filesystem::path& path, const std::string& reason) {
        std::u8string text = path.u8string();
        return std::string(text.begin(), text.end()) + ": " + reason;
    }

    std::filesystem::path path_;
    std::string reason_;
};

}  // namespace vorelin
