// A file marked read-only (no write permission for anyone on Linux, the read-only attribute on Windows) is
// left as it is and named by either run, for every user: root passes every permission check on Linux, and
// the rule holds for it all the same.
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <string>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"
#include "support/files.h"

namespace fs = std::filesystem;
using vorelin::RunMode;
using End = vorelin::RunResult::End;

Q_DECLARE_METATYPE(RunMode)

namespace {

const std::string key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

struct Silent : vorelin::RunObserver {
    void progress(std::size_t, std::size_t) override {}
};

// Every write permission off; on Windows this sets the read-only attribute.
constexpr fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

}  // namespace

class TestReadOnly : public QObject {
    Q_OBJECT

private slots:
    void read_only_file_is_left_and_named_data() {
        QTest::addColumn<RunMode>("mode");
        QTest::newRow("encryption") << RunMode::encrypt;
        QTest::newRow("decryption") << RunMode::decrypt;
    }

    void read_only_file_is_left_and_named() {
        QFETCH(RunMode, mode);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path folder = test::path_of(dir.path());
        const vorelin::Fernet key(key_text);
        const std::string plain = "the content that stays";
        const std::string content = mode == RunMode::encrypt ? plain : key.encrypt(plain);
        const fs::path kept = folder / "kept.txt";
        test::write_file(kept, content);
        fs::permissions(kept, read_only);
        auto writable_again = qScopeGuard([&] {
            std::error_code ignored;
            fs::permissions(kept, fs::perms::owner_write, fs::perm_options::add, ignored);
        });

        Silent observer;
        std::atomic<bool> stop{false};
        const vorelin::RunResult result =
            vorelin::run_folder(mode, key, vorelin::collect_files(folder), observer, stop);

        const vorelin::FileFailure* named = nullptr;
        if (mode == RunMode::encrypt) {
            QCOMPARE(result.end, End::completed);
            QCOMPARE(result.failures.size(), std::size_t{1});
            named = &result.failures[0];
        } else {
            QCOMPARE(result.end, End::file_error);
            QVERIFY(result.ended_at.has_value());
            named = &*result.ended_at;
        }
        QCOMPARE(result.done, std::size_t{0});
        QCOMPARE(named->path, kept);
        QCOMPARE(named->reason.code, vorelin::Reason::Code::system);
        QVERIFY(named->reason.error != 0);
        QCOMPARE(vorelin::read_whole_file(kept), content);
        QCOMPARE(fs::status(kept).permissions() & fs::perms::all & ~read_only, fs::perms::none);
        QCOMPARE(test::entries(folder), QStringList{QStringLiteral("kept.txt")});  // no temporary beside it
    }
};

QTEST_GUILESS_MAIN(TestReadOnly)
#include "test_read_only.moc"
