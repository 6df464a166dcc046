// A bind mount for the length of a test (Linux, as root); unmounted however the test ends.
#pragma once

#include <sys/mount.h>

#include <filesystem>

namespace test {

class BindMount {
public:
    BindMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at);
        ok_ = mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (ok_) umount2(at_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    // Whether the mount was made; a test that needs it skips otherwise.
    [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
    std::filesystem::path at_;
    bool ok_ = false;
};

}  // namespace test
