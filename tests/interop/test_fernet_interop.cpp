// Fernet tokens and keys against python3-cryptography: byte-identical tokens from the same parts, and tokens
// of each side decrypted by the other, in memory and through whole folder runs.
#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/run_session.h"
#include "support/files.h"
#include "support_oracle.h"

using vorelin::Fernet;

namespace {

std::string sv(const QByteArray& b) {
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

QByteArray random_bytes(int n, std::uint32_t seed) {
    return QByteArray::fromStdString(test::random_bytes(static_cast<std::size_t>(n), seed));
}

void add_sizes() {
    QTest::addColumn<int>("size");
    for (int size : {0, 1, 15, 16, 17, 1 << 20}) QTest::addRow("%d bytes", size) << size;
    // A size that differs from run to run, printed so that a failure can be repeated.
    static const int random_size = static_cast<int>(std::random_device{}() % (3 << 20));
    QTest::addRow("random size %d bytes", random_size) << random_size;
}

struct NoProgress : vorelin::RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

vorelin::RunResult run(vorelin::RunMode mode, const std::filesystem::path& folder, const Fernet& key) {
    NoProgress observer;
    const std::atomic<bool> stop{false};
    return vorelin::run_session(folder, mode, key, observer, stop);
}

}  // namespace

class TestFernetInterop : public QObject {
    Q_OBJECT

private slots:
    void same_parts_same_token_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<quint64>("timestamp");
        QTest::addColumn<QByteArray>("iv");
        const QByteArray zero(16, '\0');
        const QByteArray counting = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        const QByteArray ones(16, '\xff');
        QTest::newRow("empty, time 0") << 0 << quint64{0} << zero;
        QTest::newRow("1 byte") << 1 << quint64{1'700'000'000} << counting;
        QTest::newRow("15 bytes") << 15 << quint64{1'700'000'000} << ones;
        QTest::newRow("16 bytes") << 16 << quint64{1'700'000'000} << counting;
        QTest::newRow("17 bytes, time 2^64-1") << 17 << ~quint64{0} << counting;
        QTest::newRow("32 bytes, time 2^63") << 32 << (quint64{1} << 63) << ones;
        QTest::newRow("across one piece of the encoder") << 49152 + 5 << quint64{4'000'000'000} << counting;
        QTest::newRow("1 MiB + 1") << (1 << 20) + 1 << quint64{1'700'000'000} << zero;
    }
    void same_parts_same_token() {
        QFETCH(int, size);
        QFETCH(quint64, timestamp);
        QFETCH(QByteArray, iv);
        const QByteArray key = oracle::generate_key();
        const QByteArray data = random_bytes(size, static_cast<std::uint32_t>(size));
        const QByteArray theirs = oracle::encrypt_from_parts(key, data, timestamp, iv);
        std::array<std::uint8_t, 16> iv_bytes{};
        std::memcpy(iv_bytes.data(), iv.constData(), 16);
        const Fernet fernet(sv(key));
        QCOMPARE(QByteArray::fromStdString(fernet.encrypt_at(sv(data), timestamp, iv_bytes)), theirs);
        QCOMPARE(QByteArray::fromStdString(fernet.decrypt(sv(theirs))), data);
    }

    // A key of ours, and our tokens, are accepted there.
    void ours_decrypt_there_data() { add_sizes(); }
    void ours_decrypt_there() {
        QFETCH(int, size);
        const std::string key = Fernet::generate_key();
        const QByteArray data = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        const QByteArray token = QByteArray::fromStdString(Fernet(key).encrypt(sv(data)));
        const auto back = oracle::decrypt(QByteArray::fromStdString(key), token);
        QVERIFY2(back.has_value(), "python3-cryptography refused our token");
        QCOMPARE(*back, data);
    }

    // Their key, and their tokens, are accepted here.
    void theirs_decrypt_here_data() { add_sizes(); }
    void theirs_decrypt_here() {
        QFETCH(int, size);
        const QByteArray key = oracle::generate_key();
        const QByteArray data = random_bytes(size, static_cast<std::uint32_t>(size) + 2);
        const QByteArray token = oracle::encrypt(key, data);
        QCOMPARE(QByteArray::fromStdString(Fernet(sv(key)).decrypt(sv(token))), data);
    }

    // Tokens that python3-cryptography made at any time, far past 2^36 s included, are tokens to a folder
    // run: a decryption gives their content back, an encryption under their key passes them over.
    void theirs_at_any_time_in_a_run_data() {
        QTest::addColumn<quint64>("timestamp");
        QTest::newRow("0") << quint64{0};
        QTest::newRow("2^36 - 1") << (quint64{1} << 36) - 1;
        QTest::newRow("2^36") << (quint64{1} << 36);
        QTest::newRow("2^62") << (quint64{1} << 62);
        QTest::newRow("2^64 - 1") << ~quint64{0};
    }
    void theirs_at_any_time_in_a_run() {
        QFETCH(quint64, timestamp);
        const QByteArray key = oracle::generate_key();
        const QByteArray data = random_bytes(5000, 11);
        const QByteArray token = oracle::encrypt_from_parts(key, data, timestamp, random_bytes(16, 12));
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        test::write_file(folder / "token", sv(token));
        test::write_file(folder / "plain", "plain content");
        const Fernet fernet(sv(key));

        vorelin::RunResult encrypted = run(vorelin::RunMode::encrypt, folder, fernet);
        QCOMPARE(encrypted.end, vorelin::RunResult::End::completed);
        QCOMPARE(encrypted.count(vorelin::FileFailure::Cause::already_encrypted), std::size_t{1});
        QCOMPARE(QByteArray::fromStdString(vorelin::read_whole_file(folder / "token")), token);

        vorelin::RunResult decrypted = run(vorelin::RunMode::decrypt, folder, fernet);
        QCOMPARE(decrypted.end, vorelin::RunResult::End::completed);
        QCOMPARE(decrypted.done, std::size_t{2});
        QCOMPARE(QByteArray::fromStdString(vorelin::read_whole_file(folder / "token")), data);
        QCOMPARE(vorelin::read_whole_file(folder / "plain"), std::string("plain content"));
    }

    // A key text whose last character has its unused bits set: Python's Fernet takes it as the same key,
    // and so does this one, in both directions.
    void key_with_unused_bits_set() {
        const QByteArray canonical = oracle::generate_key();
        QByteArray text = canonical;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        text[42] = alphabet[(std::strchr(alphabet, canonical[42]) - alphabet) | 3];
        QVERIFY(text != canonical);
        const QByteArray theirs = oracle::encrypt(text, "made there");
        QCOMPARE(QByteArray::fromStdString(Fernet(sv(text)).decrypt(sv(theirs))), QByteArray("made there"));
        const std::string ours = Fernet(sv(text)).encrypt("made here");
        QCOMPARE(oracle::decrypt(canonical, QByteArray::fromStdString(ours)), QByteArray("made here"));
    }

    // Both sides refuse the same changed token, so the check above is not one that accepts anything.
    void both_refuse_a_changed_token() {
        const std::string key = Fernet::generate_key();
        QByteArray token = QByteArray::fromStdString(Fernet(key).encrypt("payload"));
        token[60] = token[60] == 'A' ? 'B' : 'A';
        QVERIFY(!oracle::decrypt(QByteArray::fromStdString(key), token).has_value());
        QVERIFY_THROWS_EXCEPTION(vorelin::InvalidToken, (void)Fernet(key).decrypt(sv(token)));
    }
};

QTEST_APPLESS_MAIN(TestFernetInterop)
#include "test_fernet_interop.moc"
