// A file that the test process may not write, however privileged it runs (Linux).
#pragma once

#include <filesystem>

namespace test {

// Immutable for root, who passes every permission check; read-only for anyone else. Undone on destruction,
// so that the temporary folder can go.
class Unwritable {
public:
    explicit Unwritable(std::filesystem::path path);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    // Whether the file could be made unwritable; a test that needs it skips otherwise.
    [[nodiscard]] bool ok() const { return ok_; }

private:
    bool set_immutable(bool on);
    std::filesystem::path path_;
    bool ok_ = false;
};

}  // namespace test
