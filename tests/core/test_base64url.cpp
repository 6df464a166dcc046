// Base64url codec: both implementations against Qt's encoder and against each other, and the strict decoding.
#include <QByteArray>
#include <QTest>
#include <random>
#include <string>
#include <vector>

#include "keys/base64url.h"
#include "support/files.h"

namespace b64 = vorelin::base64url;

namespace {

using Encoder = void (*)(const std::uint8_t*, std::size_t, char*);
using Decoder = bool (*)(const char*, std::size_t, std::uint8_t*);

const QByteArray kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Random bytes of a reproducible sequence, as the codec takes them.
QByteArray random_bytes(int n, std::uint32_t seed) {
    return QByteArray::fromStdString(test::random_bytes(static_cast<std::size_t>(n), seed));
}

QByteArray qt_encode(const QByteArray& raw) {
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::KeepTrailingEquals);
}

const std::uint8_t* u8(const QByteArray& b) {
    return reinterpret_cast<const std::uint8_t*>(b.constData());
}

// Lengths that cover the vector loop's edges (24 bytes in, 32 characters out per step) and long runs.
std::vector<int> lengths() {
    std::vector<int> n;
    // 0 to 200 passes through every remainder of 24 and of 3, with up to eight full vector steps
    // before the tail (200 = 8 * 24 + 8).
    for (int i = 0; i <= 200; ++i) n.push_back(i);
    for (int i : {1000, 4095, 4096, 4097, 49152, 65536 + 7}) n.push_back(i);
    return n;
}

}  // namespace

// Qt Test runs each slot once per row that its `_data` slot adds. The group codecs are called
// directly, one implementation per row, so the scalar code is also tested on a processor with
// AVX2; strict_decode goes through the public decode().
class TestBase64url : public QObject {
    Q_OBJECT

    static void implementations() {
        QTest::addColumn<bool>("avx2");
        QTest::newRow("scalar") << false;
        QTest::newRow("avx2") << true;
    }

private slots:
    void encode_matches_qt_data() { implementations(); }
    void encode_matches_qt() {
        QFETCH(bool, avx2);
        // Has to come before the call: AVX2 instructions on a processor without them would end the
        // whole test program, not fail one row.
        if (avx2 && !b64::detail::have_avx2()) QSKIP("no AVX2 on this processor");
        const Encoder encode = avx2 ? b64::detail::encode_avx2 : b64::detail::encode_scalar;
        for (int n : lengths()) {
            // The length doubles as the seed, so a failure at one length comes back with the same
            // bytes.
            const QByteArray raw = random_bytes(n, static_cast<std::uint32_t>(n));
            // A guard byte after the output shows that nothing is written past encoded_size.
            QByteArray out(static_cast<int>(b64::encoded_size(static_cast<std::size_t>(n))) + 1, '#');
            encode(u8(raw), static_cast<std::size_t>(n), out.data());
            QCOMPARE(out.back(), '#');
            out.chop(1);
            QCOMPARE(out, qt_encode(raw));
        }
    }

    void decode_round_trip_data() { implementations(); }
    void decode_round_trip() {
        QFETCH(bool, avx2);
        if (avx2 && !b64::detail::have_avx2()) QSKIP("no AVX2 on this processor");
        const Decoder decode = avx2 ? b64::detail::decode_groups_avx2 : b64::detail::decode_groups_scalar;
        for (int n : lengths()) {
            // Rounded down to whole groups of three bytes, so that the text has no '=', which the
            // group decoders refuse. For n = 200 that is 198 bytes and 264 characters.
            const QByteArray raw = random_bytes(n - n % 3, static_cast<std::uint32_t>(n) + 1);
            const QByteArray text = qt_encode(raw);
            // One byte more than the plaintext, as a guard: a vector store that runs past the end
            // would overwrite the '#'.
            QByteArray out(raw.size() + 1, '#');
            QVERIFY(decode(text.constData(), static_cast<std::size_t>(text.size()),
                           reinterpret_cast<std::uint8_t*>(out.data())));
            QCOMPARE(out.back(), '#');
            out.chop(1);
            QCOMPARE(out, raw);
        }
    }

    // Every byte value at positions inside the vector loop and in the scalar tail: both implementations
    // accept exactly the 64 characters of the alphabet, and decode them alike.
    void every_byte_everywhere() {
        if (!b64::detail::have_avx2()) QSKIP("no AVX2 on this processor");
        const QByteArray base = qt_encode(random_bytes(96, 5));  // 128 characters, no padding
        std::vector<std::uint8_t> scalar(96), vector(96);
        // 0 to 3 are the four places in a group; 15/16, 31/32 and 63/64 lie on both sides of 16-
        // and 32-character boundaries; 127 is the last character.
        for (int pos : {0, 1, 2, 3, 15, 16, 31, 32, 63, 64, 90, 95, 100, 127}) {
            for (int c = 0; c < 256; ++c) {
                QByteArray text = base;
                text[pos] = static_cast<char>(c);
                // The search covers the 64 characters and not the terminating NUL, so byte 0
                // counts as invalid.
                const bool valid = kAlphabet.contains(static_cast<char>(c));
                const bool s = b64::detail::decode_groups_scalar(text.constData(), 128, scalar.data());
                const bool v = b64::detail::decode_groups_avx2(text.constData(), 128, vector.data());
                QVERIFY2(s == valid && v == valid, qPrintable(QString("byte %1 at %2").arg(c).arg(pos)));
                // Only accepted texts are compared: after a refusal the two may have written
                // different amounts before they stopped.
                if (valid) QCOMPARE(vector, scalar);
            }
        }
    }

    void strict_decode_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray() << true << QByteArray();
        // '_' is 63 and 'w' is 48, so the bits are 111111 110000: the byte 0xff and four unused
        // zero bits.
        QTest::newRow("one byte") << QByteArray("_w==") << true << QByteArray("\xff");
        QTest::newRow("two bytes") << QByteArray("__8=") << true << QByteArray("\xff\xff");
        // The values 62, 63, 62, 63 join to 11111011 11111111 10111111, and both characters that
        // differ from standard base64 take part.
        QTest::newRow("three bytes") << QByteArray("-_-_") << true << QByteArray::fromHex("fbffbf");
        QTest::newRow("missing padding") << QByteArray("_w") << false << QByteArray();
        QTest::newRow("one '=' short") << QByteArray("_w=") << false << QByteArray();
        QTest::newRow("three '='") << QByteArray("_===") << false << QByteArray();
        // Eight characters, so the length is right and only the place of the '=' can cause the
        // refusal.
        QTest::newRow("'=' before the last group") << QByteArray("_w==AAAA") << false << QByteArray();
        QTest::newRow("'=' inside the last group") << QByteArray("_=w=") << false << QByteArray();
        // 'x' is 49, one more than 'w': the byte would still be 0xff, but an unused bit is set.
        // Accepting it would give one content two texts. '9' against '8' is the same case for two
        // bytes.
        QTest::newRow("unused bits set, one byte") << QByteArray("_x==") << false << QByteArray();
        QTest::newRow("unused bits set, two bytes") << QByteArray("__9=") << false << QByteArray();
        QTest::newRow("'+'") << QByteArray("+w==") << false << QByteArray();
        QTest::newRow("'/'") << QByteArray("AAA/") << false << QByteArray();
        QTest::newRow("space") << QByteArray("AA A") << false << QByteArray();
        QTest::newRow("newline at the end") << QByteArray("AAAA\n") << false << QByteArray();
    }
    void strict_decode() {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, bytes);
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        // Four characters give at most three bytes, so this is room enough for every row; the
        // extra 3 keep the buffer non-empty for the empty text.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(text.size()) + 3);
        const bool decoded = b64::decode(view, out.data());
        QCOMPARE(decoded, ok);
        if (ok) {
            // No row holds 9999 bytes, so a missing size fails the comparison instead of passing
            // as some real length.
            QCOMPARE(b64::decoded_size(view).value_or(9999), static_cast<std::size_t>(bytes.size()));
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(out.data()), bytes.size()), bytes);
        }
    }
};

// Supplies a main() without an application object, which is enough because no test here needs an
// event loop.
QTEST_APPLESS_MAIN(TestBase64url)
#include "test_base64url.moc"
