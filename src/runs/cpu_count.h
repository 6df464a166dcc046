// How many threads of work this process can run at once.
#pragma once

#include <cstddef>

namespace vorelin {

// The CPUs the process may run on (its affinity mask, as taskset or a container's cpuset sets it), fewer
// where a CPU quota (a cgroup's cpu.max, as docker --cpus sets it) allows less time than that; at least 1.
[[nodiscard]] std::size_t usable_cpus() noexcept;

}  // namespace vorelin
