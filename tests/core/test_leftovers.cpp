// Leftover temporaries: the next run removes only its own, and only where they hold nothing that is not in
// their file beside them.
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <system_error>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/leftovers.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";
const char* const other_key_text = "7tP6mBGV7nVDoFtmQzXyVNT1tmtj4BAQRrxEU3LWTtw=";

}  // namespace

class TestLeftovers : public QObject {
    Q_OBJECT

private slots:
    void names() {
        std::string name = vorelin::temporary_name("report.pdf", 0x1234abcd);
        QVERIFY(vorelin::is_temporary_name(name));
        QCOMPARE(vorelin::temporary_name("report.pdf", 0x1234abcd), name);
        QVERIFY(vorelin::temporary_name("report.pdf", 7) != name);
        QVERIFY(!vorelin::is_temporary_name("report.pdf"));
        QVERIFY(!vorelin::is_temporary_name(".vorelin-0123456789abcdef.tmp"));  // not of this form
        QVERIFY(!vorelin::is_temporary_name(name.substr(0, name.size() - 1)));
    }

    // `leftover`: what the temporary holds, made from the file's `plain` content; `file_encrypted`: the file
    // holds the token of `plain` (a decryption was cut off), else `plain` itself (an encryption was).
    void removes_only_its_own_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("an encryption's, whole") << "token" << true;
        QTest::newRow("an encryption's, cut short") << "token cut" << true;
        QTest::newRow("an encryption's, cut before the IV") << "token start" << true;
        QTest::newRow("a decryption's, whole") << "plain" << true;
        QTest::newRow("a decryption's, cut short") << "plain cut" << true;
        QTest::newRow("under another key") << "other key" << false;
        QTest::newRow("another file's content") << "foreign" << false;
        // Shorter than any token, so that no timestamp or IV can tie it to its file: only its content can.
        QTest::newRow("a short file of another program, beside a plain file") << "short" << false;
        QTest::newRow("a short file of another program, beside a token") << "short, token beside" << false;
        QTest::newRow("its file is gone") << "orphan" << false;
        QTest::newRow("in a folder reached through a link") << "behind link" << false;
    }

    void removes_only_its_own() {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        vorelin::Fernet key(key_text);
        QTemporaryDir scratch;
        fs::path root = scratch.path().toStdString();
        fs::path folder = root / "folder";
        fs::path where = folder / "sub";
        fs::create_directories(where);
        if (kind == "behind link") {
            where = root / "outside";
            fs::create_directories(where);
            // Windows lets only privileged users (and Wine nobody) make one.
            std::error_code error;
            fs::create_directory_symlink(where, folder / "link", error);
            if (error) QSKIP("no directory links here");
        }
        const std::string plain(70000, 'p');
        const std::string token = key.encrypt(plain);
        const bool decrypting = kind.startsWith("plain") || kind.endsWith("token beside");
        const fs::path file = where / "file";
        test::write_file(file, decrypting ? token : plain);

        std::string content;
        if (kind == "token" || kind == "behind link") content = token;
        if (kind == "token cut") content = token.substr(0, 5000);
        if (kind == "token start") content = token.substr(0, 20);
        if (kind == "plain") content = plain;
        if (kind == "plain cut") content = plain.substr(0, 100);
        if (kind == "other key") content = vorelin::Fernet(other_key_text).encrypt(plain);
        if (kind == "foreign") content = key.encrypt("something else");
        if (kind == "orphan") content = token;
        if (kind.startsWith("short")) content = "lock 4711\n";
        const fs::path leftover = where / vorelin::temporary_name(kind == "orphan" ? "gone" : "file", 42);
        test::write_file(leftover, content);

        const std::size_t count = vorelin::remove_leftovers(folder, key);
        QVERIFY2(fs::exists(leftover) == !removed, removed ? "a leftover of the run was not removed"
                                                           : "a file that was not the run's was removed");
        QCOMPARE(count, std::size_t{removed ? 1u : 0u});
        QCOMPARE(vorelin::read_whole_file(file), decrypting ? token : plain);
    }
};

QTEST_GUILESS_MAIN(TestLeftovers)
#include "test_leftovers.moc"
