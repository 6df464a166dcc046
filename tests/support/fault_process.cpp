#include "support/fault_process.h"

namespace test {

QProcessEnvironment fault_environment(const QString& fault) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!fault.isEmpty()) {
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VORELIN_FAULT_SHIM));
        env.insert(QStringLiteral("VORELIN_FAULT"), fault);
    }
    // A shim ahead of the sanitizer runtime, and leak checks in a child that runs as another user, would stop
    // a sanitized child.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
    return env;
}

}  // namespace test
