// Runs python3-cryptography's Fernet on stdin and stdout; a failure of the oracle itself aborts the test.
#include "support_oracle.h"

#include <QProcess>
#include <QStringList>
#include <QtGlobal>

namespace oracle {

namespace {

// argv: operation, key, and for "parts" the timestamp and the IV in hex. Exit 3 means InvalidToken.
const char* const kScript = R"(
import sys
from cryptography.fernet import Fernet, InvalidToken
op = sys.argv[1]
if op == "generate_key":
    sys.stdout.buffer.write(Fernet.generate_key())
    sys.exit(0)
f = Fernet(sys.argv[2].encode())
data = sys.stdin.buffer.read()
if op == "encrypt":
    out = f.encrypt(data)
elif op == "parts":
    out = f._encrypt_from_parts(data, int(sys.argv[3]), bytes.fromhex(sys.argv[4]))
elif op == "decrypt":
    try:
        out = f.decrypt(data)
    except InvalidToken:
        sys.exit(3)
sys.stdout.buffer.write(out)
)";

// Once run() has returned, exit_code is 0 or 3; any other code has already aborted the test.
struct Result {
    int exit_code;
    QByteArray out;
};

// Blocks on a new interpreter for each call. With -c, Python's argv[0] is "-c", so args begin at
// sys.argv[1].
Result run(const QStringList& args, const QByteArray& input) {
    QProcess python;
    python.start(QStringLiteral(VORELIN_PYTHON), QStringList{"-c", kScript} + args);
    if (!python.waitForStarted(30000)) qFatal("cannot start %s", VORELIN_PYTHON);
    python.write(input);
    // The script reads stdin to its end, so without this close it would wait for more input until
    // the time limit below.
    python.closeWriteChannel();
    if (!python.waitForFinished(120000) || python.exitStatus() != QProcess::NormalExit) {
        qFatal("the Python oracle did not finish: %s", python.readAllStandardError().constData());
    }
    Result result{python.exitCode(), python.readAllStandardOutput()};
    // A key that Fernet() rejects raises outside the script's try and exits with 1, so it aborts
    // here and is not taken for a refused token.
    if (result.exit_code != 0 && result.exit_code != 3) {
        qFatal("the Python oracle failed: %s", python.readAllStandardError().constData());
    }
    return result;
}

// run() lets exit code 3 through for decrypt's sake; for the other operations it is fatal.
QByteArray must_succeed(const Result& r) {
    if (r.exit_code != 0) qFatal("the Python oracle refused a token it was expected to make");
    return r.out;
}

}  // namespace

QByteArray generate_key() {
    return must_succeed(run({"generate_key"}, {}));
}

QByteArray encrypt(const QByteArray& key, const QByteArray& data) {
    return must_succeed(run({"encrypt", QString::fromLatin1(key)}, data));
}

QByteArray encrypt_from_parts(const QByteArray& key, const QByteArray& data, std::uint64_t timestamp,
                              const QByteArray& iv) {
    // Arguments are text, so the IV goes as hex (16 bytes make 32 digits) and the timestamp in
    // decimal, which Python's int takes whole up to 2^64 - 1.
    return must_succeed(
        run({"parts", QString::fromLatin1(key), QString::number(timestamp), QString::fromLatin1(iv.toHex())},
            data));
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token) {
    const Result r = run({"decrypt", QString::fromLatin1(key)}, token);
    // The exit code decides, not the output: a token of empty data gives an empty array, not
    // nullopt.
    if (r.exit_code == 3) return std::nullopt;
    return r.out;
}

}  // namespace oracle
