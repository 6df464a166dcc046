#include "support/fault_process.h"

#include <QFile>
#include <chrono>
#include <thread>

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

bool wait_until_stopped(qint64 pid, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        // The state follows the command name, which is in parentheses and may hold any character.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0 || close + 2 >= text.size()) return false;
        const char state = text[close + 2];
        if (state == 'T' || state == 't') return true;
        if (state == 'Z' || state == 'X') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace test
