// Running a helper program under the fault shim (tests/faults/fault_shim.cpp), on POSIX systems.
#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace test {

// This process's environment for a child program: with `fault` not empty, the fault shim is preloaded and
// makes that call fail (the shim's VORELIN_FAULT syntax). A sanitized child starts under it too.
[[nodiscard]] QProcessEnvironment fault_environment(const QString& fault);

// Waits until the process `pid` has stopped itself (the shim's "stop-rewind"); false when it ended or did not
// stop within `timeout_ms`.
[[nodiscard]] bool wait_until_stopped(qint64 pid, int timeout_ms);

}  // namespace test
