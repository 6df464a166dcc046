// One run per folder, on every platform: while another process holds a folder, a run on it, on a folder
// inside it or on one around it is refused as a run's; once that process is killed, a run goes through and
// leaves no lock file behind.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <thread>

#include "runs/file_walk.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// The other process: holds `folder` as a run does, says so by making `ready`, and waits to be killed.
int hold(const fs::path& folder, const fs::path& ready) {
    const vorelin::FileList held = vorelin::collect_files(folder);
    test::write_file(ready, "held");
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}

}  // namespace

class TestFolderLock : public QObject {
    Q_OBJECT

private slots:
    void a_second_run_is_refused_data() {
        QTest::addColumn<QString>("second");
        QTest::newRow("the same folder") << "F";
        QTest::newRow("a folder inside") << "F/sub";
        QTest::newRow("the folder around") << ".";
    }
    void a_second_run_is_refused() {
        QFETCH(QString, second);
        QTemporaryDir dir;
        const fs::path root = test::path_of(dir.path());
        const fs::path folder = root / "F";
        test::write_file(folder / "sub" / "file", "plain");
        const fs::path ready = root / "ready";
        QProcess other;
        other.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--hold"), dir.path() + QStringLiteral("/F"),
                     dir.path() + QStringLiteral("/ready")});
        QVERIFY(other.waitForStarted());
        for (int i = 0; i < 1500 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QVERIFY(fs::exists(ready));

        const fs::path target = second == "." ? root : root / second.toStdString();
        bool refused = false;
        try {
            const vorelin::FileList list = vorelin::collect_files(target);
        } catch (const vorelin::FolderInUse& busy) {
            refused = true;
            QCOMPARE(busy.holder(), vorelin::FolderInUse::Holder::run);
            QVERIFY2(fs::equivalent(busy.folder(), folder), busy.folder().string().c_str());
        }
        QVERIFY(refused);

        // A killed run holds nothing: a run started the moment it is killed goes through, once the system
        // has let go of its locks.
        other.kill();
        {
            const vorelin::FileList list = vorelin::collect_files(target);
            QCOMPARE(list.size(), std::size_t(second == "." ? 2 : 1));  // "ready" is around F
        }
        QVERIFY(other.waitForFinished());
        // What the killed run left of its lock goes with the next run on its folder or around it.
        if (second != "F/sub") QVERIFY(!fs::exists(folder / ".vorelin-lock"));
        QVERIFY(!fs::exists(target / ".vorelin-lock"));
    }

    // A lock file a cut left (empty) goes with the next run there; a file of that name with content is
    // someone's own and stays.
    void a_file_of_that_name_data() {
        QTest::addColumn<QString>("content");
        QTest::newRow("left by a cut run") << "";
        QTest::newRow("someone's own") << "mine";
    }
    void a_file_of_that_name() {
        QFETCH(QString, content);
        QTemporaryDir dir;
        const fs::path folder = test::path_of(dir.path());
        test::write_file(folder / "sub" / ".vorelin-lock", content.toStdString());
        test::write_file(folder / ".vorelin-lock", content.toStdString());
        {
            const vorelin::FileList list = vorelin::collect_files(folder);
            QCOMPARE(list.size(), std::size_t(0));
        }
        for (const fs::path& file : {folder / ".vorelin-lock", folder / "sub" / ".vorelin-lock"})
            QCOMPARE(fs::exists(file), !content.isEmpty());
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--hold"))
        return hold(test::path_of(args[2]), test::path_of(args[3]));
    TestFolderLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_folder_lock.moc"
