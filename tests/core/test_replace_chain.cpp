// The replacement chain's next run: whatever a cut left of a chain (replace_chain.h), the file's name ends
// with its old or its complete new content, what stays is named, and nothing is named that went. Also what
// a failed replacement says: the step it failed at, and a new content too large for its drive.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "keys/fernet.h"
#include "runs/file_read.h"
#include "runs/file_replace.h"
#include "runs/leftovers.h"
#include "runs/replace_chain.h"
#include "support/fault_process.h"

namespace fs = std::filesystem;

namespace {

const char* const key_text = "Ud2S5Lu8SO0kVXBCyN3ZJ6WfLpqm3bz8kJFfWZwQyxI=";
const char* const other_key_text = "7tP6mBGV7nVDoFtmQzXyVNT1tmtj4BAQRrxEU3LWTtw=";

void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Lays out in `folder` what a cut left of the chain for `file`, by the names in `state` (see recovers_data).
void lay(const fs::path& folder, const std::string& file, const QString& state,
         const std::string& old_content, const std::string& new_content, std::uint32_t salt) {
    const std::string temporary = vorelin::temporary_name(file, salt);
    const QStringList parts = state.split(' ');
    if (parts.contains("F")) put(folder / file, old_content);
    if (parts.contains("Fnew")) put(folder / file, new_content);
    if (parts.contains("Fother")) put(folder / file, "saved by another program");
    if (parts.contains("A")) put(folder / vorelin::aside_name(temporary), old_content);
    if (parts.contains("F=A")) {
        put(folder / file, old_content);
        fs::create_hard_link(folder / file, folder / vorelin::aside_name(temporary));
    }
    if (parts.contains("T")) put(folder / temporary, new_content);
    if (parts.contains("R")) put(folder / vorelin::record_name(temporary), file);
    if (parts.contains("Rempty")) put(folder / vorelin::record_name(temporary), "");
    if (parts.contains("Rother")) put(folder / vorelin::record_name(temporary), std::string(240, 'm'));
}

}  // namespace

class TestReplaceChain : public QObject {
    Q_OBJECT

private slots:
    void names() {
        const std::string temporary = vorelin::temporary_name("report.pdf", 0x1234abcd);
        const std::string aside = vorelin::aside_name(temporary);
        const std::string record = vorelin::record_name(temporary);
        QCOMPARE(aside.substr(0, aside.size() - 4), temporary.substr(0, temporary.size() - 4));
        QVERIFY(aside != temporary && record != temporary && aside != record);
        // The walk passes over all three, as over any temporary.
        for (const std::string& name : {temporary, aside, record}) QVERIFY(vorelin::is_temporary_name(name));
    }

    // What a cut left, by the chain's steps (replace_chain.h): which of the file's name (F), the aside copy
    // (A), the new content's temporary (T) and the record (R) are there, and what F and A hold. `encrypting`:
    // the old content is plain and the new its token, else the other way round.
    void recovers_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("expect");  // what F must hold after: "old" or "new"
        QTest::addColumn<bool>("recovered");  // named as put back
        QTest::addColumn<int>("left");        // temporaries that stay, each named
        for (bool encrypting : {true, false}) {
            const char* mode = encrypting ? "encryption" : "decryption";
            QTest::addRow("%s: cut after the new content and the record (F, T, R)", mode)
                << "F T R" << encrypting << "old" << false << 0;
            QTest::addRow("%s: cut between the two renames (A, T, R)", mode)
                << "A T R" << encrypting << "old" << true << 0;
            QTest::addRow("%s: cut after the new content moved in (F new, A, R)", mode)
                << "Fnew A R" << encrypting << "new" << true << 0;
            QTest::addRow("%s: cut before the record went (F new, R)", mode)
                << "Fnew R" << encrypting << "new" << false << 0;
            QTest::addRow("%s: the repair dropped both names (T, R)", mode)
                << "T R" << encrypting << "new" << true << 0;
            QTest::addRow("%s: cut within the move aside, both names on one file (F=A, T, R)", mode)
                << "F=A T R" << encrypting << "old" << true << 0;
        }
        // The name holds something not made from the aside copy: the old content stays, and is named.
        QTest::addRow("the name holds another program's content (F other, A, R)")
            << "Fother A R" << true << "other" << false << 2;
        QTest::addRow("a record cut off while it was written (F, T, R empty)")
            << "F T Rempty" << true << "old" << false << 0;
        // Its name's hash says whose record it is: one that holds another name is no record of this chain,
        // and no content of it goes under that name.
        QTest::addRow("a record that holds a name not of its hash (F, T, R of another name)")
            << "F T Rother" << false << "old" << false << 0;
    }

    void recovers() {
        QFETCH(QString, state);
        QFETCH(bool, encrypting);
        QFETCH(QString, expect);
        QFETCH(bool, recovered);
        QFETCH(int, left);
        vorelin::Fernet key(key_text);
        QTemporaryDir scratch;
        const fs::path folder = fs::path(scratch.path().toStdString()) / "folder";
        fs::create_directories(folder);
        const std::string file = std::string(240, 'n');
        const std::string plain = "the file's plain content\n";
        const std::string token = key.encrypt(plain);
        const std::string& old_content = encrypting ? plain : token;
        const std::string& new_content = encrypting ? token : plain;
        lay(folder, file, state, old_content, new_content, 0xfeed);

        vorelin::LeftoverReport report;
        (void)vorelin::remove_leftovers(folder, key, &report);

        QVERIFY(fs::exists(folder / file));
        const std::string now = vorelin::read_whole_file(folder / file);
        if (expect == "old") QCOMPARE(now, old_content);
        if (expect == "new") QCOMPARE(now, new_content);
        if (expect == "other") QCOMPARE(now, std::string("saved by another program"));
        QCOMPARE(report.chains.recovered.size(), std::size_t{recovered ? 1u : 0u});
        if (recovered) QCOMPARE(report.chains.recovered.front().path, folder / file);
        // Every name that stays is named, and only those.
        std::size_t stayed = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename() == file) continue;
            ++stayed;
            bool named = false;
            for (const auto* list : {&report.chains.kept, &report.left})
                for (const vorelin::FileFailure& item : *list) named = named || item.path == entry.path();
            QVERIFY2(named, entry.path().c_str());
        }
        QCOMPARE(stayed, static_cast<std::size_t>(left));
        QCOMPARE(report.chains.kept.size() + report.left.size(), static_cast<std::size_t>(left));
    }

    // A batch of one folder's files goes through each step of the chain together: a cut between two files'
    // calls of one step leaves them a step apart. States as in recovers_data, one per file, joined by "|".
    void recovers_a_batch_data() {
        QTest::addColumn<QString>("states");
        QTest::addColumn<QString>("expect");  // per file, "old" or "new"
        QTest::newRow("cut amid the moves aside") << "A T R|A T R|F T R"
                                                  << "old old old";
        QTest::newRow("cut amid the moves in") << "Fnew A R|A T R|A T R"
                                               << "new old old";
        QTest::newRow("cut amid the removals") << "Fnew|Fnew R|Fnew A R"
                                               << "new new new";
        QTest::newRow("files of one batch, one failed and put back") << "F|Fnew A R|A T R"
                                                                     << "old new old";
    }

    void recovers_a_batch() {
        QFETCH(QString, states);
        QFETCH(QString, expect);
        vorelin::Fernet key(key_text);
        QTemporaryDir scratch;
        const fs::path folder = scratch.path().toStdString();
        const QStringList each = states.split('|');
        const QStringList wanted = expect.split(' ');
        std::vector<std::string> plains, tokens;
        for (qsizetype i = 0; i < each.size(); ++i) {
            plains.push_back("plain content of file " + std::to_string(i));
            tokens.push_back(key.encrypt(plains.back()));
            lay(folder, "file" + std::to_string(i), each[i], plains.back(), tokens.back(),
                0x100 + static_cast<std::uint32_t>(i));
        }
        vorelin::LeftoverReport report;
        (void)vorelin::remove_leftovers(folder, key, &report);
        for (qsizetype i = 0; i < each.size(); ++i) {
            const fs::path file = folder / ("file" + std::to_string(i));
            const auto at = static_cast<std::size_t>(i);
            QCOMPARE(vorelin::read_whole_file(file), wanted[i] == "old" ? plains[at] : tokens[at]);
        }
        // Nothing stays but the files.
        QCOMPARE(
            static_cast<qsizetype>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
            each.size());
        QVERIFY(report.chains.kept.empty() && report.left.empty());
    }

    // A leftover that this key did not make stays, and is named with why.
    void names_what_stays() {
        vorelin::Fernet other(other_key_text);
        QTemporaryDir scratch;
        const fs::path folder = scratch.path().toStdString();
        put(folder / "doc.txt", "plain");
        const fs::path made_elsewhere = folder / vorelin::temporary_name("doc.txt", 1);
        put(made_elsewhere, other.encrypt("plain"));
        const fs::path orphan = folder / vorelin::temporary_name("gone.txt", 2);
        put(orphan, "whatever");
        vorelin::LeftoverReport report;
        (void)vorelin::remove_leftovers(folder, vorelin::Fernet(key_text), &report);
        QCOMPARE(report.left.size(), std::size_t{2});
        for (const vorelin::FileFailure& item : report.left) {
            QVERIFY(item.path == made_elsewhere || item.path == orphan);
            QCOMPARE(item.reason.code, item.path == orphan ? vorelin::FileFailure::Cause::temporary_no_file
                                                           : vorelin::FileFailure::Cause::temporary_not_made);
        }
    }

    // A replacement that fails says at which step, and the file keeps its old content.
    void failure_names_its_step_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("step");
        QTest::newRow("writing") << "write:1"
                                 << "(writing its new content)";
        QTest::newRow("naming") << "link"
                                << "(naming its new content beside it)";
        QTest::newRow("syncing") << "fsync"
                                 << "(making its new content durable)";
        QTest::newRow("moving in") << "rename"
                                   << "(moving its new content in)";
    }

    void failure_names_its_step() {
        QFETCH(QString, fault);
        QFETCH(QString, step);
        QTemporaryDir scratch;
        const fs::path path = fs::path(scratch.path().toStdString()) / "doc.txt";
        put(path, "old");
        QProcess tool;
        tool.setProcessEnvironment(test::fault_environment(fault));
        tool.start(VORELIN_REPLACE_TOOL, {QString::fromStdString(path.string()), "100", "n"});
        QVERIFY(tool.waitForFinished(60000));
        const QString output = QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY2(output.endsWith(step), qPrintable(output));
        QCOMPARE(vorelin::read_whole_file(path), std::string("old"));
    }

    // Where the chain's renames into the file's name fail and take their source with them (fusefat, where it
    // cannot write a long name into the folder), the old content still stays beside the file, named, and
    // the next run puts it back.
    void renames_that_drop_their_source_lose_nothing() {
        QTemporaryDir scratch;
        const fs::path folder = scratch.path().toStdString();
        const fs::path path = folder / "doc.txt";
        put(path, "old");
        QProcess tool;
        // As on FUSE: the file is moved aside by the first rename, and every rename after it fails so.
        tool.setProcessEnvironment(test::fault_environment("statfs:65735546,rename-drops-source:2"));
        tool.start(VORELIN_REPLACE_TOOL, {QString::fromStdString(path.string()), "100", "n"});
        QVERIFY(tool.waitForFinished(60000));
        const QString output = QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
        QCOMPARE(tool.exitCode(), 1);
        bool kept = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            kept = kept || vorelin::read_whole_file(entry.path()) == "old";
        QVERIFY2(kept, qPrintable("the old content is gone: " + output));

        vorelin::LeftoverReport report;
        (void)vorelin::remove_leftovers(folder, vorelin::Fernet(key_text), &report);
        QCOMPARE(vorelin::read_whole_file(path), std::string("old"));
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    // A new content that passes what the drive holds in one file fails with words that say so (here the
    // process's own file size limit stands for the drive's: the kernel gives EFBIG for both).
    void too_large_for_the_drive() {
        QTemporaryDir scratch;
        const fs::path path = fs::path(scratch.path().toStdString()) / "big.bin";
        put(path, "small");
        rlimit before{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &before) == 0);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before;
        limit.rlim_cur = 1 << 20;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        std::optional<vorelin::FileError> failed;
        try {
            vorelin::replace_file(path, std::string(std::size_t{2} << 20, 'x'));
        } catch (const vorelin::FileError& error) {
            failed = error;
        }
        (void)setrlimit(RLIMIT_FSIZE, &before);
        QVERIFY(failed.has_value());
        QCOMPARE(failed->failure().reason.code, vorelin::FileFailure::Cause::too_large);
        QCOMPARE(vorelin::read_whole_file(path), std::string("small"));
    }
};

QTEST_GUILESS_MAIN(TestReplaceChain)
#include "test_replace_chain.moc"
