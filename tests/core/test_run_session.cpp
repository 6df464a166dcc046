// The run session, the one way into a run: what it refuses before touching anything, and the order it
// tells its observer in.
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "keys/fernet.h"
#include "runs/run_session.h"
#include "support/files.h"

namespace fs = std::filesystem;
using vorelin::RunMode;

Q_DECLARE_METATYPE(RunMode)

namespace {

const char* const key_text = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Every call, in order: -1 for started(), else the position of progress().
struct Calls : vorelin::RunObserver {
    std::vector<long> calls;
    std::size_t started_total = 0;
    void started(std::size_t total) override {
        calls.push_back(-1);
        started_total = total;
    }
    void progress(std::size_t current, std::size_t) override { calls.push_back(static_cast<long>(current)); }
};

vorelin::RunResult run(const fs::path& folder, RunMode mode, Calls& calls) {
    const std::atomic<bool> stop{false};
    return vorelin::run_session(folder, mode, vorelin::Fernet(key_text), calls, stop);
}

}  // namespace

class TestRunSession : public QObject {
    Q_OBJECT

private slots:
    void modes_data() {
        QTest::addColumn<RunMode>("mode");
        QTest::newRow("encryption") << RunMode::encrypt;
        QTest::newRow("decryption") << RunMode::decrypt;
    }

    // A chosen folder that is not there, or no longer a folder, is named; nothing is made in its place.
    void gone_folder_data() { modes_data(); }
    void gone_folder() {
        QFETCH(RunMode, mode);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        test::write_file(root / "now a file", "x");
        for (const fs::path& folder : {root / "gone", root / "now a file", root / "gone" / "deeper"}) {
            Calls calls;
            try {
                (void)run(folder, mode, calls);
                QFAIL(qPrintable(QString::fromStdString(folder.string()) + " ran"));
            } catch (const vorelin::FolderGone& gone) {
                QCOMPARE(gone.folder(), folder);
            }
            QVERIFY(calls.calls.empty());
        }
        QCOMPARE(test::entries(root), QStringList{"now a file"});
    }

    // The guard judges what the opened folder is, not the path that led there.
    void guard_judges_the_handle() {
        std::error_code error;
        if (!fs::is_directory("/etc", error)) QSKIP("no /etc here");
        QTemporaryDir dir;
        const fs::path link = fs::path(dir.path().toStdString()) / "settings";
        fs::create_directory_symlink("/etc", link, error);
        if (error) QSKIP("no directory links here");
        Calls calls;
        try {
            (void)run(link, RunMode::encrypt, calls);
            QFAIL("a link to /etc ran");
        } catch (const vorelin::FolderRefused& refused) {
            QCOMPARE(refused.refusal().why, vorelin::GuardRefusal::Why::system_folder);
            QCOMPARE(refused.refusal().folder, fs::path("/etc"));
        }
        QVERIFY(calls.calls.empty());
    }

    // started() comes once, with the number of files, before any progress; the run then goes through.
    void started_before_progress_data() { modes_data(); }
    void started_before_progress() {
        QFETCH(RunMode, mode);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const vorelin::Fernet key(key_text);
        for (const char* name : {"a", "b", "sub/c"}) {
            test::write_file(root / name, mode == RunMode::encrypt ? name : key.encrypt(name));
        }
        Calls calls;
        const vorelin::RunResult result = run(root, mode, calls);
        QCOMPARE(result.end, vorelin::RunResult::End::completed);
        QCOMPARE(result.done, std::size_t{3});
        QCOMPARE(calls.started_total, std::size_t{3});
        QCOMPARE(calls.calls, (std::vector<long>{-1, 0, 1, 2}));
    }
};

QTEST_GUILESS_MAIN(TestRunSession)
#include "test_run_session.moc"
