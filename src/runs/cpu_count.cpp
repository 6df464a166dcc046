// The CPUs a run may use. std::thread::hardware_concurrency counts the machine's CPUs, whatever the process
// may run on: a run confined to one CPU would start a worker per CPU of the machine and have them take
// turns.
#include "runs/cpu_count.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace vorelin {
namespace {

#ifdef __linux__
// The CPU time a cgroup's quota allows, in CPUs; 0 where there is no quota. cgroup v2's cpu.max holds
// "QUOTA PERIOD" or "max PERIOD"; v1's pair of files the same in microseconds (-1: none).
double quota_in(const std::string& dir, bool v2) {
    double quota = 0, period = 0;
    if (v2) {
        std::ifstream in(dir + "/cpu.max");
        std::string text;
        if (!(in >> text >> period) || text == "max") return 0;
        quota = std::stod(text);
    } else {
        std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
        if (!(q >> quota) || !(p >> period)) return 0;
    }
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The smallest quota on the way from the process's cgroup up to the root.
double cgroup_quota() {
    std::ifstream in("/proc/self/cgroup");
    double least = 0;
    for (std::string line; std::getline(in, line);) {
        // "0::/path" for v2; "N:cpu,cpuacct:/path" for v1.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool v2 = controllers.empty();
        if (!v2 && controllers.find("cpu") == std::string::npos) continue;
        const std::string base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
        for (std::string path = line.substr(second + 1);;) {
            const double quota = quota_in(base + (path == "/" ? "" : path), v2);
            if (quota > 0) least = least > 0 ? std::min(least, quota) : quota;
            const auto slash = path.rfind('/');
            if (path == "/" || slash == std::string::npos) break;
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return least;
}
#endif

}  // namespace

std::size_t usable_cpus() noexcept {
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    try {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
        if (const double quota = cgroup_quota(); quota > 0)
            cpus = std::min(cpus, static_cast<std::size_t>(std::max(1.0, std::ceil(quota))));
    } catch (...) {
        // A cgroup file that does not read as it should: the affinity mask alone.
    }
#endif
    return cpus;
}

}  // namespace vorelin
