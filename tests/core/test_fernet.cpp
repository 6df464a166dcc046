// Fernet keys and tokens: known answers, sizes, every refused token by the check that refuses it, key texts,
// and the same tokens built and checked as streams fed in pieces of every kind.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QTest>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "keys/fernet.h"
#include "keys/token_format.h"
#include "keys/token_stream.h"
#include "support/files.h"

using vorelin::Fernet;
using vorelin::FernetDecryptor;
using vorelin::FernetEncryptor;
using vorelin::InvalidToken;
using vorelin::KeyFormatError;
using vorelin::TokenPipeline;

namespace {

// The key of the published Fernet test vectors.
const char* const kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const char* const kOtherKey = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=";

std::array<std::uint8_t, 16> iv_counting() {
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
    return iv;
}

std::string sv(const QByteArray& b) {
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

QByteArray b64(const QByteArray& raw) {
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::KeepTrailingEquals);
}

QByteArray unb64(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text), QByteArray::Base64UrlEncoding);
}

QByteArray key_bytes(const char* key_text) {
    return unb64(key_text);
}

// Builds token bytes independently of Fernet, straight on OpenSSL: AES-128-CBC without padding over
// `padded` (which the caller pads, or pads wrongly), then an HMAC over everything before it. Lets a test make
// tokens that only fail a late check.
QByteArray forge(const char* key_text, const QByteArray& padded, std::uint8_t version = 0x80,
                 std::uint64_t timestamp = 1'700'000'000) {
    const QByteArray key = key_bytes(key_text);
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto iv = iv_counting();
    QByteArray token(1, static_cast<char>(version));
    for (int i = 0; i < 8; ++i) token.append(static_cast<char>(timestamp >> (56 - 8 * i)));
    token.append(reinterpret_cast<const char*>(iv.data()), 16);

    QByteArray ct(padded.size(), '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    int written = 0;
    if (!c || EVP_EncryptInit_ex2(c.get(), EVP_aes_128_cbc(), k + 16, iv.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        (!padded.isEmpty() &&
         EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(ct.data()), &written,
                           reinterpret_cast<const unsigned char*>(padded.constData()),
                           int(padded.size())) != 1)) {
        qFatal("AES failed");
    }
    token.append(ct.left(written));
    // The tail that did not fill a block (for tokens whose ciphertext is not whole blocks) goes in as it is.
    token.append(padded.mid(written));
    return token;
}

QByteArray sign(const char* key_text, QByteArray body) {
    const QByteArray key = key_bytes(key_text);
    unsigned char tag[32];
    std::size_t tag_len = 0;
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.constData()), 16, params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(body.constData()), body.size()) !=
            1 ||
        EVP_MAC_final(ctx.get(), tag, &tag_len, sizeof tag) != 1) {
        qFatal("HMAC failed");
    }
    body.append(reinterpret_cast<const char*>(tag), 32);
    return body;
}

QByteArray pkcs7(QByteArray data) {
    const int pad = 16 - data.size() % 16;
    data.append(pad, static_cast<char>(pad));
    return data;
}

using test::random_bytes;

std::size_t token_text_size(std::size_t plaintext_size) {
    const std::size_t bytes = 57 + 16 * (plaintext_size / 16 + 1);
    return 4 * ((bytes + 2) / 3);
}

// How a caller cuts its input into pieces: all at once, one byte at a time, or a repeating list of sizes.
using Pattern = std::vector<std::size_t>;

// One byte at a time only up to a few pieces of the stream: beyond that it adds no new boundary, only time.
std::vector<std::pair<const char*, Pattern>> patterns(std::size_t size) {
    std::vector<std::pair<const char*, Pattern>> list = {
        {"whole", {}}, {"odd sizes", {5, 3, 7, 4093, 2, 65537}}, {"64 KiB", {65536}}};
    if (size <= 3 * vorelin::token_piece_bytes) list.push_back({"1 byte", {1}});
    return list;
}

// Feeds `data` to `update` in the pieces that `pattern` gives (an empty pattern: all at once).
template <class Update>
void feed(std::string_view data, const Pattern& pattern, Update&& update) {
    if (pattern.empty()) {
        update(data);
        return;
    }
    for (std::size_t i = 0; !data.empty(); ++i) {
        const std::size_t n = std::min(pattern[i % pattern.size()], data.size());
        update(data.substr(0, n));
        data.remove_prefix(n);
    }
}

std::string stream_encrypt(FernetEncryptor& enc, std::string_view plain, const Pattern& pattern,
                           std::uint64_t timestamp, const std::array<std::uint8_t, 16>& iv) {
    std::string token;
    enc.begin_at([&](std::string_view text) { token.append(text); }, timestamp, iv);
    feed(plain, pattern, [&](std::string_view piece) { enc.update(piece); });
    enc.finish();
    return token;
}

// Streams `token` through `dec`; `before_finish` gets how much plaintext the sink had before finish().
std::string stream_decrypt(FernetDecryptor& dec, std::string_view token, const Pattern& pattern,
                           std::size_t* before_finish = nullptr) {
    std::string plain;
    dec.begin([&](std::string_view piece) { plain.append(piece); });
    feed(token, pattern, [&](std::string_view piece) { dec.update(piece); });
    if (before_finish) *before_finish = plain.size();
    dec.finish();
    return plain;
}

// A sink that lends memory as the content writer does: each room freshly filled with garbage, so that a
// stream that counts on what it left there, or writes past what it commits, shows.
class LendingSink : public vorelin::SinkBuffer {
public:
    char* room(std::size_t n) override {
        if (n > max_room_bytes) throw std::logic_error("room larger than promised");
        lent_.assign(n + 64, '\xA5');
        return lent_.data();
    }
    void commit(std::size_t n) override {
        if (n > lent_.size() - 64) throw std::logic_error("committed more than the room");
        out.append(lent_.data(), n);
    }
    std::string out;

private:
    std::string lent_;
};

std::string lent_encrypt(FernetEncryptor& enc, std::string_view plain, const Pattern& pattern,
                         std::uint64_t timestamp, const std::array<std::uint8_t, 16>& iv) {
    LendingSink sink;
    enc.begin_at(sink, timestamp, iv);
    feed(plain, pattern, [&](std::string_view piece) { enc.update(piece); });
    enc.finish();
    return sink.out;
}

std::string lent_decrypt(FernetDecryptor& dec, std::string_view token, const Pattern& pattern) {
    LendingSink sink;
    dec.begin(sink);
    feed(token, pattern, [&](std::string_view piece) { dec.update(piece); });
    dec.finish();
    return sink.out;
}

}  // namespace

class TestFernet : public QObject {
    Q_OBJECT

private slots:
    // Tokens that python3-cryptography's Fernet._encrypt_from_parts builds from the same key, time, IV and
    // plaintext; the second is the published Fernet test vector.
    void known_answers_data() {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<quint64>("timestamp");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("empty, time 0, zero IV") << QByteArray() << quint64{0} << QByteArray(16, '\0')
                                                << QByteArray(
                                                       "gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAG8fBjZFQ_nFMMy3I3_"
                                                       "0HaUj15bWOcQHPKRQwXi7_hGuwzDhmlmOXbG7nfZyigoopw==");
        QTest::newRow("hello")
            << QByteArray("hello") << quint64{499162800}
            << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f")
            << QByteArray(
                   "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7Jcbm"
                   "rR64jVmpU4IwqDA==");
        QTest::newRow("33 bytes, time 2^64-1")
            << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20")
            << quint64{18446744073709551615ull} << QByteArray::fromHex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0")
            << QByteArray(
                   "gP____________79_Pv6-fj39vX08_Lx8FPYZaC_WkpH7P-KVfI2SSAcbE5f6xj6a-"
                   "6LtmudMX5Vxj6fb1iAmjTwJIubiaQwU"
                   "pA01_5mL0NI0T2ZHXbSXocp6R7TWCsRUJfixQjGoDx4");
    }
    void known_answers() {
        QFETCH(QByteArray, plaintext);
        QFETCH(quint64, timestamp);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, token);
        const Fernet f(kKey);
        std::array<std::uint8_t, 16> iv_bytes{};
        std::memcpy(iv_bytes.data(), iv.constData(), 16);
        QCOMPARE(QByteArray::fromStdString(f.encrypt_at(sv(plaintext), timestamp, iv_bytes)), token);
        QCOMPARE(QByteArray::fromStdString(f.decrypt(sv(token))), plaintext);
    }

    // Sizes around the block size and around the pieces the one-pass encoder and decoder work in.
    void round_trip_data() {
        QTest::addColumn<int>("size");
        for (int size : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 1000})
            QTest::addRow("%d bytes", size) << size;
        for (int size : {49151, 49152, 49153, 2 * 49152 - 25, 2 * 49152 + 7, 1 << 20, (1 << 22) + 3})
            QTest::addRow("%d bytes", size) << size;
    }
    void round_trip() {
        QFETCH(int, size);
        const Fernet f(kKey);
        const std::string plain =
            random_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
        const std::string token = f.encrypt(plain);
        QCOMPARE(token.size(), token_text_size(plain.size()));
        // The same text as an independent base64url encoder writes: canonical, padded, no line break.
        QCOMPARE(QByteArray::fromStdString(token), b64(unb64(token)));
        QCOMPARE(f.decrypt(token), plain);
        // Fresh IV each time.
        const std::string again = f.encrypt(plain);
        QVERIFY(again != token);
        QCOMPARE(f.decrypt(again), plain);
    }

    // Streams give byte for byte the token that an independent construction on OpenSSL gives (and so the
    // whole-buffer call), at sizes around every 3-byte group, every piece of the stream (the first one holds
    // the header too), the start of the helper thread and the wrap of its ring, fed in every pattern. The
    // decryptor gives the plaintext back in every pattern and keeps the last block until finish() (alone
    // the last block, unless it waits for enough to hand to its helper thread).
    void streamed_token_data() {
        QTest::addColumn<int>("size");
        for (int size = 0; size <= 49; ++size) QTest::addRow("%d bytes", size) << size;
        const int piece = static_cast<int>(vorelin::token_piece_bytes);
        const int pipelined = static_cast<int>(TokenPipeline::pipeline_from_bytes);
        for (int base : {piece - 25, piece, 2 * piece - 25, pipelined, pipelined + 5 * piece - 25}) {
            for (int d : {-17, -16, -15, -1, 0, 1, 2, 3, 16}) QTest::addRow("%d bytes", base + d) << base + d;
        }
    }
    void streamed_token() {
        QFETCH(int, size);
        const Fernet f(kKey);
        const std::string plain =
            random_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
        const std::uint64_t timestamp = 1'700'000'000;
        const std::string expected =
            sv(b64(sign(kKey, forge(kKey, pkcs7(QByteArray::fromStdString(plain))))));
        QCOMPARE(f.encrypt_at(plain, timestamp, iv_counting()), expected);
        QCOMPARE(FernetEncryptor::token_size(plain.size()), expected.size());
        QVERIFY(FernetDecryptor::plaintext_size_at_most(expected.size() + 2) >= plain.size());

        // One thread alone; a helper thread from the pipeline's usual size on; one from the first byte on.
        TokenPipeline pipeline;
        TokenPipeline eager(0);
        FernetEncryptor serial(f);
        FernetEncryptor piped(f, &pipeline);
        FernetEncryptor piped_early(f, &eager);
        FernetDecryptor serial_dec(f);
        FernetDecryptor piped_dec(f, &pipeline);
        FernetDecryptor piped_early_dec(f, &eager);
        const std::size_t emitted_early = plain.size() / 16 * 16;
        for (const auto& [name, pattern] : patterns(expected.size())) {
            for (FernetEncryptor* enc : {&serial, &piped, &piped_early}) {
                QVERIFY2(stream_encrypt(*enc, plain, pattern, timestamp, iv_counting()) == expected, name);
                QVERIFY2(lent_encrypt(*enc, plain, pattern, timestamp, iv_counting()) == expected, name);
            }
            for (FernetDecryptor* dec : {&serial_dec, &piped_dec, &piped_early_dec})
                QVERIFY2(lent_decrypt(*dec, expected, pattern) == plain, name);
            std::size_t before = 0;
            QVERIFY2(stream_decrypt(serial_dec, expected, pattern, &before) == plain, name);
            QCOMPARE(before, emitted_early);
            for (FernetDecryptor* dec : {&piped_dec, &piped_early_dec}) {
                QVERIFY2(stream_decrypt(*dec, expected, pattern, &before) == plain, name);
                QVERIFY(before <= emitted_early && before + 16 * 1024 + 16 >= emitted_early);
            }
        }
    }

    // A sink that fails (a full disk) ends the token with its own error, whichever thread called it; the
    // same objects then make and check the next token whole.
    void sink_failure_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("split");
        QTest::addColumn<int>("fail_at");
        QTest::newRow("one thread, first call") << 1000 << false << 1;
        QTest::newRow("one thread, later call") << (1 << 20) << false << 5;
        QTest::newRow("helper thread, later call") << (1 << 20) << true << 5;
    }
    void sink_failure() {
        QFETCH(int, size);
        QFETCH(bool, split);
        QFETCH(int, fail_at);
        const Fernet f(kKey);
        const std::string plain = random_bytes(static_cast<std::size_t>(size), 11);
        const std::string expected = f.encrypt_at(plain, 5, iv_counting());
        TokenPipeline pipeline(split ? 0 : TokenPipeline::pipeline_from_bytes);
        FernetEncryptor enc(f, &pipeline);
        FernetDecryptor dec(f, &pipeline);
        int calls = 0;
        auto failing = [&](std::string_view) {
            if (++calls == fail_at) throw std::runtime_error("disk full");
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, [&] {
            enc.begin_at(failing, 5, iv_counting());
            feed(plain, {65536}, [&](std::string_view piece) { enc.update(piece); });
            enc.finish();
        }());
        QCOMPARE(stream_encrypt(enc, plain, {65536}, 5, iv_counting()), expected);

        calls = 0;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, [&] {
            dec.begin(failing);
            feed(expected, {65536}, [&](std::string_view piece) { dec.update(piece); });
            dec.finish();
        }());
        QCOMPARE(stream_decrypt(dec, expected, {65536}), plain);
    }

    // One pair of buffers through growing and shrinking sizes: each result is whole and only its own.
    void into_reused_buffers() {
        const Fernet f(kKey);
        std::string token;
        std::string plain_again;
        for (std::size_t size : {std::size_t{5} << 20, std::size_t{0}, std::size_t{17}, std::size_t{3} << 20,
                                 std::size_t{49153}, std::size_t{16}}) {
            const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size + 1));
            f.encrypt_into(plain, token);
            QCOMPARE(token.size(), token_text_size(size));
            QCOMPARE(f.decrypt(token), plain);
            f.decrypt_into(token, plain_again);
            QCOMPARE(plain_again, plain);
        }
    }

    void edge_lengths() {
        const Fernet f(kKey);
        const std::string empty = f.encrypt("");
        QCOMPARE(empty.size(), std::size_t{100});
        QVERIFY(empty.ends_with("=="));
        QCOMPARE(unb64(empty).size(), 73);
        QCOMPARE(f.decrypt(empty), std::string());
        const std::string sixteen = f.encrypt("0123456789abcdef");
        QCOMPARE(sixteen.size(), std::size_t{120});
        QCOMPARE(unb64(sixteen).size(), 89);
    }

    void token_of_a_token() {
        const Fernet f(kKey);
        const std::string inner = f.encrypt("content");
        const std::string outer = f.encrypt(inner);
        QCOMPARE(f.decrypt(outer), inner);
        QCOMPARE(f.decrypt(f.decrypt(outer)), std::string("content"));
    }

    void timestamp_is_the_current_time() {
        const Fernet f(kKey);
        const auto before = static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
        const QByteArray raw = unb64(f.encrypt("x"));
        const auto after = static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
        quint64 t = 0;
        for (int i = 1; i <= 8; ++i) t = t << 8 | static_cast<std::uint8_t>(raw[i]);
        QVERIFY(t >= before && t <= after);
    }

    // Any age is accepted, as is white space around the text (an editor's final newline).
    void accepted_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QByteArray>("plaintext");
        const QByteArray plain("payload of the token");
        QTest::newRow("timestamp 0") << b64(sign(kKey, forge(kKey, pkcs7(plain), 0x80, 0))) << plain;
        QTest::newRow("timestamp 2^64-1")
            << b64(sign(kKey, forge(kKey, pkcs7(plain), 0x80, ~std::uint64_t{0}))) << plain;
        const QByteArray token = b64(sign(kKey, forge(kKey, pkcs7(plain))));
        QTest::newRow("final newline") << token + "\n" << plain;
        QTest::newRow("CRLF") << token + "\r\n" << plain;
        QTest::newRow("spaces and tabs at both ends") << " \t" + token + " \t\n" << plain;
        QTest::newRow("empty plaintext, full block of padding")
            << b64(sign(kKey, forge(kKey, QByteArray(16, 16)))) << QByteArray();
    }
    void accepted() {
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, plaintext);
        const Fernet f(kKey);
        QCOMPARE(QByteArray::fromStdString(f.decrypt(sv(token))), plaintext);
        FernetDecryptor dec(f);
        for (const auto& [name, pattern] : patterns(static_cast<std::size_t>(token.size()))) {
            QVERIFY2(stream_decrypt(dec, sv(token), pattern) == sv(plaintext), name);
        }
    }

    // Each row is refused by the check named in it (the later rows carry a valid HMAC so that only the
    // padding check can refuse them).
    void refused_data() {
        QTest::addColumn<QByteArray>("token");
        const QByteArray plain("sixteen byte msg and more");  // 25 bytes: two blocks
        const QByteArray good_raw = sign(kKey, forge(kKey, pkcs7(plain)));
        const QByteArray good = b64(good_raw);
        QVERIFY(Fernet(kKey).decrypt(sv(good)) == sv(plain));

        auto flipped = [&](int pos, char bit) {
            QByteArray raw = good_raw;
            raw[pos] = static_cast<char>(raw[pos] ^ bit);
            return b64(raw);
        };
        QByteArray inner = good;
        inner[40] = '*';
        QTest::newRow("base64: character outside the alphabet") << inner;
        QByteArray plus = good;
        plus.replace('-', '+').replace('_', '/');
        if (plus == good) plus[41] = '+';
        QTest::newRow("base64: standard alphabet '+' and '/'") << plus;
        QTest::newRow("base64: padding missing") << QByteArray(good).replace("=", "");
        QTest::newRow("base64: white space inside") << good.left(50) + "\n" + good.mid(50);
        QTest::newRow("base64: length not a multiple of 4") << good.left(good.size() - 1);
        QTest::newRow("base64: '=' inside") << good.left(48) + "====" + good.mid(52);
        QTest::newRow("base64: NUL byte at the end") << good + QByteArray(1, '\0');
        {
            // The HMAC's last byte ends in unused bits in the last character; set one of them.
            QByteArray text = good;
            const int last = static_cast<int>(text.indexOf('=')) - 1;
            QVERIFY(last > 0);
            static const QByteArray alphabet =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            text[last] = alphabet[static_cast<int>(alphabet.indexOf(text[last])) | 1];
            QTest::newRow("base64: nonzero unused bits in the last character") << text;
        }
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("white space only") << QByteArray(" \n");
        QTest::newRow("plain text") << QByteArray("Just a letter to a friend.\n");
        QTest::newRow("version: 0x81, valid HMAC") << b64(sign(kKey, forge(kKey, pkcs7(plain), 0x81)));
        QTest::newRow("version: 0x00, valid HMAC") << b64(sign(kKey, forge(kKey, pkcs7(plain), 0x00)));
        QTest::newRow("empty ciphertext, valid HMAC") << b64(sign(kKey, forge(kKey, {})));
        QTest::newRow("too short: 72 bytes") << b64(good_raw.left(72));
        QTest::newRow("too short: version byte only") << b64(QByteArray(1, '\x80'));
        QTest::newRow("not whole blocks: 17 bytes, valid HMAC")
            << b64(sign(kKey, forge(kKey, pkcs7(plain) + "x")));
        QTest::newRow("not whole blocks: one byte cut") << b64(good_raw.left(good_raw.size() - 1));
        QTest::newRow("lengthened by a byte") << b64(good_raw + "x");
        QTest::newRow("lengthened by a block") << b64(good_raw + QByteArray(16, 'x'));
        QTest::newRow("cut by a block") << b64(good_raw.left(good_raw.size() - 48) + good_raw.right(32));
        QTest::newRow("HMAC: first byte changed") << flipped(good_raw.size() - 32, 0x01);
        QTest::newRow("HMAC: last byte changed") << flipped(good_raw.size() - 1, static_cast<char>(0x80));
        QTest::newRow("ciphertext: one bit flipped") << flipped(30, 0x04);
        QTest::newRow("ciphertext: last bit flipped") << flipped(good_raw.size() - 33, 0x01);
        QTest::newRow("IV changed") << flipped(9, 0x10);
        QTest::newRow("timestamp changed") << flipped(8, 0x01);
        QByteArray wrong_pad = pkcs7(plain);
        QTest::newRow("padding: pad byte 0, valid HMAC")
            << b64(sign(kKey, forge(kKey, plain + QByteArray(7, 0))));
        QTest::newRow("padding: pad byte 17, valid HMAC")
            << b64(sign(kKey, forge(kKey, plain.left(15) + QByteArray(17, 17))));
        wrong_pad[wrong_pad.size() - 3] = 6;
        QTest::newRow("padding: inconsistent pad bytes, valid HMAC")
            << b64(sign(kKey, forge(kKey, wrong_pad)));
        QByteArray first_wrong = pkcs7(plain);
        first_wrong[first_wrong.size() - 7] = 0;
        QTest::newRow("padding: first pad byte wrong, valid HMAC")
            << b64(sign(kKey, forge(kKey, first_wrong)));
        QTest::newRow("padding: pad covering more than the data, valid HMAC")
            << b64(sign(kKey, forge(kKey, QByteArray(16, 17))));
        QTest::newRow("padding: pad 0xff, valid HMAC")
            << b64(sign(kKey, forge(kKey, QByteArray(16, '\xff'))));
        // Large enough that the stream hands work to its helper thread before the fault comes.
        const QByteArray big =
            QByteArray::fromStdString(random_bytes(TokenPipeline::pipeline_from_bytes + 5, 3));
        const QByteArray big_raw = sign(kKey, forge(kKey, pkcs7(big)));
        QByteArray big_flipped = big_raw;
        big_flipped[big_raw.size() / 2] = static_cast<char>(big_flipped[big_raw.size() / 2] ^ 0x20);
        QTest::newRow("large: ciphertext bit flipped in the middle") << b64(big_flipped);
        QTest::newRow("large: HMAC of another key")
            << b64(sign(kOtherKey, big_raw.left(big_raw.size() - 32)));
        QTest::newRow("large: cut by a block") << b64(big_raw.left(big_raw.size() - 48) + big_raw.right(32));
        QTest::newRow("large: padding wrong, valid HMAC")
            << b64(sign(kKey, forge(kKey, big + QByteArray(11, 12))));
        const QByteArray big_text = b64(big_raw);
        QTest::newRow("large: white space inside")
            << big_text.left(big_text.size() / 2) + " " + big_text.mid(big_text.size() / 2);
        QTest::newRow("large: character outside the alphabet at the end")
            << big_text.left(big_text.size() - 8) + "*" + big_text.right(7);
        QTest::newRow("another key") << QByteArray::fromStdString(Fernet(kOtherKey).encrypt(sv(plain)));
        QTest::newRow("another key, same signing half") << b64(sign(kKey, forge(kOtherKey, pkcs7(plain))));
    }
    void refused() {
        QFETCH(QByteArray, token);
        const Fernet f(kKey);
        QVERIFY_THROWS_EXCEPTION(InvalidToken, (void)f.decrypt(sv(token)));
        // Into a reused buffer: nothing of the previous content, nor of this token, is left in it.
        std::string out = f.decrypt(f.encrypt(std::string(5000, 'p')));
        QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt_into(sv(token), out));
        QVERIFY(out.empty());
        // As a stream, cut in every way, on one thread and split from the first byte: refused by update() or
        // by finish(), never accepted.
        TokenPipeline eager(0);
        FernetDecryptor serial(f);
        FernetDecryptor piped(f, &eager);
        for (FernetDecryptor* dec : {&serial, &piped}) {
            for (const auto& [name, pattern] : patterns(static_cast<std::size_t>(token.size()))) {
                QVERIFY_THROWS_EXCEPTION(InvalidToken, (void)stream_decrypt(*dec, sv(token), pattern));
                // A refused stream stays refused until the next begin().
                QVERIFY_THROWS_EXCEPTION(InvalidToken, dec->finish());
            }
        }
    }

    void key_refused_data() {
        QTest::addColumn<QByteArray>("key_text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("31 bytes") << b64(QByteArray(31, 'k'));
        QTest::newRow("33 bytes") << b64(QByteArray(33, 'k'));
        QTest::newRow("64 bytes") << b64(QByteArray(64, 'k'));
        const QByteArray good = kKey;
        QTest::newRow("padding missing") << good.left(43);
        QTest::newRow("'+' of the standard alphabet") << "+" + good.mid(1);
        QTest::newRow("'/' of the standard alphabet") << good.left(10) + "/" + good.mid(11);
        QTest::newRow("'*' inside") << good.left(20) + "*" + good.mid(21);
        QTest::newRow("space inside") << good.left(20) + " " + good.mid(21);
        QTest::newRow("final newline") << good + "\n";
        QTest::newRow("non-ASCII byte") << good.left(20) + "\xc3\xa9" + good.mid(22);
    }
    void key_refused() {
        QFETCH(QByteArray, key_text);
        try {
            Fernet{sv(key_text)};
            QFAIL("a malformed key was accepted");
        } catch (const KeyFormatError& e) {
            QVERIFY(std::string(e.what()).size() > 5);
        }
    }

    // The last character of a key text carries two bits that are not part of the key. Set, they name the
    // same key (Python's Fernet accepts such a text too); a change in the other four is another key.
    void key_unused_bits_data() {
        QTest::addColumn<QByteArray>("last");  // the last character before "="
        QTest::addColumn<bool>("same_key");
        QTest::newRow("canonical") << QByteArray("4") << true;
        for (const char* last : {"5", "6", "7"})
            QTest::addRow("unused bits %s", last) << QByteArray(last) << true;
        QTest::newRow("a bit of the key") << QByteArray("8") << false;
    }
    void key_unused_bits() {
        QFETCH(QByteArray, last);
        QFETCH(bool, same_key);
        const QByteArray text = QByteArray(kKey).left(42) + last + "=";
        const Fernet canonical(kKey), other(sv(text));
        // A fixed IV: under another encryption key with the same signing key the HMAC holds, and a random IV
        // would let the padding of what the wrong key deciphers pass now and then.
        const std::string token = canonical.encrypt_at("the same 32 bytes", 5, iv_counting());
        if (same_key) {
            QCOMPARE(other.decrypt(token), std::string("the same 32 bytes"));
            QCOMPARE(canonical.decrypt(other.encrypt("back")), std::string("back"));
        } else {
            QVERIFY_THROWS_EXCEPTION(InvalidToken, (void)other.decrypt(token));
        }
    }

    // Keys are drawn on the key commands' threads, which may overlap: 1,000 keys from 4 threads at once.
    void generated_keys() {
        std::vector<std::string> keys(1000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&keys, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < keys.size(); i += 4) {
                    keys[i] = Fernet::generate_key();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        QSet<QByteArray> seen;
        for (const auto& key : keys) {
            QCOMPARE(key.size(), std::size_t{44});
            QVERIFY(key.ends_with('='));
            QCOMPARE(unb64(key).size(), 32);
            const Fernet f(key);  // must not throw
            QCOMPARE(f.decrypt(f.encrypt("x")), std::string("x"));
            seen.insert(QByteArray::fromStdString(key));
        }
        QCOMPARE(seen.size(), 1000);
    }

    // The one rule for "this is a token": Fernet's version byte and a timestamp, whatever it is, after any
    // white space, fed whole or a character at a time. Damage past the timestamp does not make a token plain;
    // a plain file that merely begins with "g" stays plain.
    void begins_as_token_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("expected");
        const Fernet f(kKey);
        const std::pair<const char*, std::uint64_t> times[] = {{"0", 0},
                                                               {"2^36 - 1", (std::uint64_t{1} << 36) - 1},
                                                               {"2^36", std::uint64_t{1} << 36},
                                                               {"2^62", std::uint64_t{1} << 62},
                                                               {"2^64 - 1", ~std::uint64_t{0}}};
        for (const auto& [name, timestamp] : times) {
            QTest::addRow("token made at %s", name)
                << QByteArray::fromStdString(f.encrypt_at("file content", timestamp, iv_counting())) << true;
        }
        const QByteArray token = QByteArray::fromStdString(f.encrypt(std::string(300, 'q')));
        QTest::newRow("token of another key")
            << QByteArray::fromStdString(Fernet(kOtherKey).encrypt(std::string(5000, 'z'))) << true;
        QTest::newRow("shortest token (empty plaintext)") << QByteArray::fromStdString(f.encrypt("")) << true;
        QTest::newRow("white space, then a token") << " \r\n\t" + token << true;
        QTest::newRow("cut to the timestamp") << token.left(12) << true;
        QTest::newRow("stray character in the IV") << QByteArray(token).replace(20, 1, "*") << true;
        QTest::newRow("line break in the IV") << QByteArray(token).insert(20, '\n') << true;
        QTest::newRow("cut inside the timestamp") << token.left(11) << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("white space only") << QByteArray("\n\n") << false;
        QTest::newRow("g") << QByteArray("g") << false;
        QTest::newRow("a word beginning with g") << QByteArray("good morning, this is plain text") << false;
        QTest::newRow("a letter about tokens")
            << QByteArray("gAAAAA is how tokens begin; this is a letter about them") << false;
        QTest::newRow("base64url, first byte not 0x80") << b64(QByteArray(90, 'A')) << false;
        QTest::newRow("standard base64 at the start") << "/" + token.mid(1) << false;
        QTest::newRow("binary") << QByteArray::fromStdString(random_bytes(400, 7)) << false;
    }
    void begins_as_token() {
        QFETCH(QByteArray, text);
        QFETCH(bool, expected);
        QCOMPARE(vorelin::begins_as_token(sv(text)), expected);
        vorelin::TokenSniffer sniffer;
        for (char c : text) sniffer.feed(std::string_view(&c, 1));
        QCOMPARE(sniffer.token(), expected);
    }

    // The header read back from a token's text is the one it was made with, at every timestamp.
    void header_read_back() {
        const Fernet f(kKey);
        for (std::uint64_t timestamp : {std::uint64_t{0}, std::uint64_t{1} << 36, ~std::uint64_t{0}}) {
            const std::string token = f.encrypt_at("x", timestamp, iv_counting());
            const auto header = vorelin::TokenHeader::read_text(token);
            QVERIFY(header);
            QCOMPARE(header->timestamp, timestamp);
            QVERIFY(header->iv == iv_counting());
        }
        QVERIFY(!vorelin::TokenHeader::read_text(f.encrypt("x").substr(0, 35)));
        QVERIFY(!vorelin::TokenHeader::read_text(sv(b64(QByteArray(40, 'A')))));
    }

    // Buffers over 2 GiB go through OpenSSL's int-sized calls in slices. Needs about 8 GB of memory, so it
    // runs only when asked for.
    void over_two_gib() {
        if (qEnvironmentVariableIsEmpty("VORELIN_BIG_TESTS")) QSKIP("set VORELIN_BIG_TESTS=1 to run");
        const Fernet f(kKey);
        std::string plain((std::size_t{2} << 30) + 21, '\0');
        for (std::size_t i = 0; i < plain.size(); i += 4096) plain[i] = static_cast<char>(i >> 12);
        const std::string token = f.encrypt(plain);
        QCOMPARE(token.size(), token_text_size(plain.size()));
        QVERIFY(f.decrypt(token) == plain);
    }
};

QTEST_APPLESS_MAIN(TestFernet)
#include "test_fernet.moc"
