// The boxes that end a run, from its result, its mode and its language table alone, and the reasons inside
// them in the run's language: rows, no window and no run.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "app/closing_box.h"
#include "app/lang.h"
#include "app/system_text.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/folder_lock.h"
#include "runs/run_session.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

using vorelin::FileFailure;
using vorelin::Reason;
using vorelin::RunMode;
using vorelin::RunResult;
using End = RunResult::End;
using Code = Reason::Code;
using Kind = RunBox::Kind;

// Rows and tests carry a language as its code, and the table is looked up here when a box or
// reason is built. Only the test slots call this, and they run after static initialisation, so it
// makes no difference whether LANG or this file's own constants are built first.
const LangTable& table(const QString& code) {
    return LANG.at(code);
}

// The text as read: the isolates that hold each path together are invisible. Paths are shown in the system's
// own form; the rows write them with "/".
QString read(QString text) {
    // U+2066 to U+2069 are Unicode's directional isolates and the mark that closes them. No other
    // invisible character is removed, so a stray one still makes a comparison fail.
    text.removeIf([](QChar c) { return c.unicode() >= 0x2066 && c.unicode() <= 0x2069; });
#ifdef Q_OS_WIN
    // The replacement covers the whole text, not just its paths, so on Windows an expected text
    // that holds a backslash could never match.
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    return text;
}

// native() is a narrow string on POSIX systems and a wide one on Windows, so one row serves both.
// The paths in the rows are plain ASCII, which spares them any dependence on the code page when
// they are widened.
FileFailure item(const char* path, Reason reason) {
    return {std::filesystem::path(path).native(), reason};
}

// In the completed rows below the counts add up: `done`, the failures and the files passed over
// make `total`. With 3 files, 1 done and 2 failed, the box speaks of 1 and 2. Keep to this in new
// rows, or they describe a run whose numbers disagree.
RunResult result(End end, std::size_t total, std::size_t done) {
    RunResult r;
    r.end = end;
    r.total = total;
    r.done = done;
    return r;
}

// Takes the result by value and hands it back, so it wraps a call to result() inside a row. Both
// lists are replaced, not added to. A row with files passed over but no failures gives `{}` as the
// second argument.
RunResult with(RunResult r, std::vector<FileFailure> failures, std::vector<FileFailure> passed = {}) {
    r.failures = std::move(failures);
    r.passed_over = std::move(passed);
    return r;
}

// The file where the run stopped goes into `ended_at` alone. The failures stay as result() left
// them, so these rows test the wording of a stop apart from that of a list of failures.
RunResult stopped_at(End end, std::size_t total, std::size_t done, FileFailure at) {
    RunResult r = result(end, total, done);
    r.ended_at = std::move(at);
    return r;
}

// These two serve both as the `code` column of the rows and as direct arguments to table(), so
// they must stay equal to keys of LANG.
const QString en = QStringLiteral("en");
const QString ar = QStringLiteral("ar");

}  // namespace

// These types are used as columns by addColumn and QFETCH, which pass values through Qt's
// meta-type system. The macro specialises a template of Qt's, so it has to stand at global scope,
// after the unnamed namespace is closed.
Q_DECLARE_METATYPE(RunResult)
Q_DECLARE_METATYPE(RunMode)
Q_DECLARE_METATYPE(Reason)
Q_DECLARE_METATYPE(Kind)

class ClosingBoxTest : public QObject {
    Q_OBJECT

private slots:
    // Every reason of the program's own, in both languages.
    void own_reasons_data() {
        // Qt Test runs a slot named with `_data` before the slot of the same name, and then runs
        // that slot once for each row. The reasons here need neither a system error nor a file
        // name; those that do have their own tests below.
        QTest::addColumn<QString>("code");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("text");
        // One entry holds both languages, so a reason cannot be added in one and forgotten in the
        // other. `name` only goes into the row's tag.
        const struct {
            Code code;
            const char* name;
            const char* english;
            const char* arabic;
        } rows[] = {
            {Code::changed, "changed", "changed by another program during the run",
             "غيّره برنامج آخر أثناء التشغيل"},
            {Code::not_regular, "not regular", "not a regular file", "ليس ملفاً عادياً"},
            {Code::too_large_for_memory, "too large for memory", "too large to be held in memory",
             "أكبر من أن تتسع له الذاكرة"},
            {Code::too_large, "too large for the drive",
             "too large for this drive: its file system holds no file this large (FAT32: up to 4 GiB)",
             "أكبر مما يتسع له هذا القرص: نظام ملفاته لا يحمل ملفًا بهذا الحجم (FAT32: حتى 4 غيغابايت)"},
            {Code::no_private_room, "no private room",
             "no room outside the folder for its plaintext until its token is checked (the folder's drive "
             "has no "
             "nameless temporary files)",
             "لا مكان لمحتواه المفكوك خارج المجلد حتى يُتحقق من رمزه (قرص المجلد لا يعرف الملفات المؤقتة بلا "
             "اسم)"},
            {Code::out_of_memory, "out of memory", "out of memory", "نفدت الذاكرة"},
            {Code::not_a_token, "not a token", "not encrypted", "غير مشفر"},
            {Code::already_encrypted, "already encrypted", "already encrypted with this key",
             "مشفر بهذا المفتاح من قبل"},
            {Code::bad_token, "bad token", "cannot be decrypted with this key",
             "لا يمكن فك تشفيره بهذا المفتاح"},
            {Code::other_file_system, "other file system", "on another drive or file system",
             "على قرص أو نظام ملفات آخر"},
            {Code::crypto_failure, "cipher library", "the cipher library failed", "تعطلت مكتبة التشفير"},
            {Code::unexpected, "unexpected", "unexpected failure", "عطل غير متوقع"},
            {Code::temporary_no_file, "temporary without its file", "its file is not beside it",
             "ملفه ليس بجانبه"},
            {Code::temporary_not_made, "temporary not made from its file",
             "not made from its file with this key", "لم يُصنع من ملفه بهذا المفتاح"},
            {Code::rolled_back, "rolled back",
             "a replacement cut off by a crash or a power cut: its old content is back",
             "استبدال قطعه عطل أو انقطاع للكهرباء: عاد محتواه القديم"},
            {Code::chain_finished, "finished", "a replacement cut off by a crash or a power cut: finished",
             "استبدال قطعه عطل أو انقطاع للكهرباء: أُتمّ"},
            {Code::chain_new_in_place, "new content in place",
             "a replacement cut off by a crash or a power cut: its new content is in place",
             "استبدال قطعه عطل أو انقطاع للكهرباء: وُضع محتواه الجديد مكانه"},
            {Code::chain_record, "record", "the record of that replacement", "سجل ذلك الاستبدال"},
        };
        for (const auto& row : rows) {
            // addRow formats its tag as printf does, so `name` has to be a plain C string. The
            // language in front keeps the tags apart: the first entry gives "en, changed" and "ar,
            // changed".
            QTest::addRow("en, %s", row.name) << en << Reason{row.code} << QString::fromUtf8(row.english);
            // The texts are plain char literals, so they are decoded explicitly as UTF-8; read as
            // Latin-1, each Arabic letter would turn into two wrong characters.
            QTest::addRow("ar, %s", row.name) << ar << Reason{row.code} << QString::fromUtf8(row.arabic);
        }
    }
    // The replacements that failed on a share, with the system's reason first.
    void failed_replacement_reasons() {
        // The fields are the code, the system's error number and a file name. The name is empty
        // here because this sentence mentions no file, while `kept` below has to say where the new
        // content is.
        const Reason moved{Code::moved_in_after_failure, EBUSY, {}};
        const Reason kept{Code::kept_in_temporary, EBUSY, ".vorelin-1-2.tmp"};
        // The system's words differ between platforms and installed languages, so they are fetched
        // at run time. What the comparisons below pin is the order, system's words first, and the
        // program's own words after them.
        const QString busy_en = system_text(en, EBUSY);
        const QString busy_ar = system_text(ar, EBUSY);
        // A step that failed is added in parentheses, as here and in the next comparison. The last
        // two reasons tell what became of the file instead, and join that to the system's words
        // with a semicolon.
        QCOMPARE(reason_text(table(en), Reason{Code::syncing_failed, EBUSY}),
                 busy_en + QStringLiteral(" (making its new content durable)"));
        QCOMPARE(reason_text(table(ar), Reason{Code::moving_in_failed, EBUSY}),
                 busy_ar + QStringLiteral(" (أثناء نقل محتواه الجديد إلى مكانه)"));
        QCOMPARE(
            reason_text(table(en), moved),
            busy_en + QStringLiteral("; the file was gone after the failed replacement, and its new content "
                                     "was put in its place"));
        // This reason holds a file name, so its text goes through read() to lose the isolates
        // around the name. The three comparisons above have no name and are made on the raw text.
        QCOMPARE(read(reason_text(table(ar), kept)),
                 busy_ar + QStringLiteral("؛ ربما فقد الملف محتواه مع فشل الاستبدال: محتواه الجديد محفوظ في "
                                          ".vorelin-1-2.tmp"));
    }

    void own_reasons() {
        QFETCH(QString, code);
        QFETCH(Reason, reason);
        QFETCH(QString, text);
        // The text is compared raw, without read(), so a reason listed in these rows must come out
        // free of invisible isolates.
        QCOMPARE(reason_text(table(code), reason), text);
    }

    // Reasons that name the file a temporary belongs to.
    void reasons_with_a_name_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("text");
        // The error number is 0 in these three reasons, and the expected sentences accordingly
        // start with the program's own words, with no system text in front.
        const Reason put_back{Code::old_for_next_run_to_put_back, 0, "a.txt"};
        const Reason unmatched{Code::old_copy_unmatched, 0, "a.txt"};
        const Reason new_content{Code::new_content_of, 0, "a.txt"};
        QTest::newRow("en, for the next run to put back")
            << en << put_back
            << QStringLiteral("holds the old content of a.txt, for the next run to put back");
        QTest::newRow("ar, for the next run to put back")
            << ar << put_back << QStringLiteral("يحوي المحتوى القديم للملف a.txt، ليعيده التشغيل التالي");
        QTest::newRow("ar, not made from it")
            << ar << unmatched
            << QStringLiteral(
                   "يحوي المحتوى القديم للملف a.txt، واسم الملف يحوي محتوى لم يُصنع منه بهذا المفتاح");
        QTest::newRow("en, new content") << en << new_content << QStringLiteral("the new content of a.txt");
    }
    void reasons_with_a_name() {
        QFETCH(QString, code);
        QFETCH(Reason, reason);
        QFETCH(QString, text);
        // read() takes away the isolates around a.txt, which matter most in the Arabic rows, where
        // a left-to-right name stands inside right-to-left text.
        QCOMPARE(read(reason_text(table(code), reason)), text);
    }

#ifndef Q_OS_WIN
    // A system error comes in the system's words for the run's language where the C library has them, and
    // in its English ones in the English window whatever the user's own locale.
    void system_reasons() {
        QCOMPARE(reason_text(table(en), vorelin::system_reason(EACCES)), QStringLiteral("Permission denied"));
        const QString arabic = reason_text(table(ar), vorelin::system_reason(EACCES));
        // Debian's C library has no Arabic catalogue: there the system's words are its English ones.
        if (QFile::exists(QStringLiteral("/usr/share/locale/ar/LC_MESSAGES/libc.mo"))) {
            // Only a difference from the English words is asked for, since the exact Arabic
            // wording belongs to the installed catalogue. On failure the text itself is printed.
            QVERIFY2(arabic != QStringLiteral("Permission denied"), qPrintable(arabic));
        } else {
            QCOMPARE(arabic, QStringLiteral("Permission denied"));
        }
    }

    // The translation is the C library's for the locale asked for, not the process's own: French, made
    // into a scratch locale folder, gives French, with its accents.
    void system_reason_in_a_locale() {
        // Without the catalogue the C library falls back to its English messages even in a French
        // locale, and the comparison below would fail for a reason outside the program.
        if (!QFile::exists(QStringLiteral("/usr/share/locale/fr/LC_MESSAGES/libc.mo")))
            QSKIP("the C library's French catalogue is not installed");
        // The folder and the locale made in it are deleted when the slot returns, also when it
        // returns early through QSKIP.
        QTemporaryDir locales;
        QProcess make;
        // The output name contains a slash, so localedef writes a folder of its own there and
        // leaves the system's locale archive alone. The folder's last part has to match the locale
        // name asked for below.
        make.start(QStringLiteral("localedef"),
                   {QStringLiteral("-i"), QStringLiteral("fr_FR"), QStringLiteral("-f"),
                    QStringLiteral("UTF-8"), locales.path() + QStringLiteral("/fr_FR.UTF-8")});
        // waitForFinished is false when localedef could not be started or is still running after
        // 60 seconds. In either case, or with a non-zero exit code, the test is skipped and not
        // failed.
        if (!make.waitForFinished(60000) || make.exitCode() != 0) QSKIP("localedef cannot make fr_FR here");
        // The C library looks for locales in LOCPATH when one is loaded, so the variable must be
        // set before the three calls that follow.
        qputenv("LOCPATH", locales.path().toLocal8Bit());
        const QString french = system_text_in_locale("fr_FR.UTF-8", EACCES);
        const QString english = system_text_in_locale("C", EACCES);
        // No such locale exists. The result has to be an empty string and not the English words,
        // so that a caller can tell a missing locale from a real answer such as that of "C".
        const QString missing = system_text_in_locale("xx_XX.UTF-8", EACCES);
        // Unset before the comparisons, because a failing QCOMPARE leaves the slot at once and
        // would let the variable reach the tests after it.
        qunsetenv("LOCPATH");
        QCOMPARE(french, QStringLiteral("Permission non accordée"));
        QCOMPARE(english, QStringLiteral("Permission denied"));
        QVERIFY(missing.isEmpty());
    }
#else
    // The system's message table in the run's language: Wine has it in Arabic, as Windows has with its
    // Arabic language pack; the English window gets the English one whatever the user's own language.
    void system_reasons() {
        // Counts the characters from U+0600 to U+06FF, Unicode's Arabic block. Spaces, digits and
        // Latin letters are not counted.
        const auto arabic_letters = [](const QString& text) {
            return std::count_if(text.begin(), text.end(),
                                 [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
        };
        // On Windows system_reason is given a Windows error code, where the other branch passes an
        // errno value; the two number spaces must not be mixed.
        const QString english = reason_text(table(en), vorelin::system_reason(ERROR_ACCESS_DENIED));
        const QString arabic = reason_text(table(ar), vorelin::system_reason(ERROR_ACCESS_DENIED));
        // Only the first word is pinned, so the rest of the sentence may differ between Windows
        // and Wine.
        QVERIFY2(english.startsWith(QStringLiteral("Access")), qPrintable(english));
        // At least five Arabic letters are needed, so a lone stray character in an English message
        // does not pass for a translation.
        QVERIFY2(arabic_letters(arabic) > 4, qPrintable(arabic));
        // Windows ends its message texts with a line break. Left in place, it would split the
        // sentences and lists that the reason is set into.
        QVERIFY(!arabic.endsWith(QLatin1Char('\n')));
    }
#endif

    void closing_box_data() {
        // Each row streams its values in the order of these columns. Qt Test notices a value of
        // the wrong type, but `code`, `title` and `text` are all strings, so swapping two of them
        // shows up only as a failed comparison.
        QTest::addColumn<RunMode>("mode");
        QTest::addColumn<QString>("code");
        QTest::addColumn<RunResult>("run");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const auto enc = RunMode::encrypt;
        const auto dec = RunMode::decrypt;
        const QString enc_en = QStringLiteral("Encrypt Entire Folder");
        const QString dec_en = QStringLiteral("Decrypt Folder");
        const QString enc_ar = QStringLiteral("تشفير المجلد بالكامل");
        const QString dec_ar = QStringLiteral("فك تشفير المجلد");

        QTest::newRow("en, encryption, every file")
            << enc << en << result(End::completed, 3, 3) << Kind::information << enc_en
            << QStringLiteral("Encryption completed!\n\nFiles processed: 3");
        QTest::newRow("ar, encryption, every file")
            << enc << ar << result(End::completed, 3, 3) << Kind::information << enc_ar
            << QStringLiteral("تم التشفير بنجاح!\n\nعدد الملفات: 3");
        // 3 files, 2 done and 1 failed. One failure is enough to turn the box into a warning and
        // to change its opening sentence, and the failed file is listed with its reason.
        QTest::newRow("en, encryption, a file changed meanwhile")
            << enc << en << with(result(End::completed, 3, 2), {item("/d/b", vorelin::changed_reason)})
            << Kind::warning << enc_en
            << QStringLiteral(
                   "Encryption finished with errors.\n\nFiles encrypted: 2\nFiles not encrypted: 1\n\n"
                   "First files that failed:\n/d/b: changed by another program during the run");
        // Two failures with different reasons, listed in the order in which the run recorded them,
        // each on its own line as path and reason.
        QTest::newRow("ar, encryption, a pipe and a file too large")
            << enc << ar
            << with(result(End::completed, 3, 1), {item("/d/b", vorelin::not_regular_reason),
                                                   item("/d/c", vorelin::too_large_for_memory_reason)})
            << Kind::warning << enc_ar
            << QStringLiteral(
                   "انتهى التشفير مع أخطاء.\n\nعدد الملفات المشفرة: 1\nعدد الملفات التي لم تُشفَّر: 2\n\n"
                   "أول الملفات التي فشلت:\n/d/b: ليس ملفاً عادياً\n/d/c: أكبر من أن تتسع له الذاكرة");
        // The two files already encrypted are only counted, while the folder on another file
        // system is named. That folder is not part of the total: 1 done and 2 already encrypted
        // make the 3. Nothing failed, so the box stays informational.
        QTest::newRow("en, encryption, repeated files and a mount")
            << enc << en
            << with(result(End::completed, 3, 1), {},
                    {item("/d/a", vorelin::already_encrypted_reason),
                     item("/d/b", vorelin::already_encrypted_reason),
                     item("/d/m", vorelin::other_file_system_reason)})
            << Kind::information << enc_en
            << QStringLiteral(
                   "Encryption completed!\n\nFiles processed: 1\n\nFiles already encrypted with this key, "
                   "left as they were: 2\n\nFolders on another drive or file system, not entered and left "
                   "untouched (1):\n/d/m");

        // Neither helper sets `recovered` or `temporaries_left`, so a lambda called on the spot
        // builds the result. Both files are done, 2 of 2, and yet the box is a warning. The
        // recovered file is listed by path alone, the temporary with its reason.
        QTest::newRow("ar, decryption, a file recovered and a temporary left")
            << dec << ar <<
            [] {
                RunResult r = result(End::completed, 2, 2);
                r.recovered = {item("/d/a", Reason{Code::rolled_back})};
                r.temporaries_left = {item("/d/.vorelin-1-2.tmp", vorelin::temporary_no_file_reason)};
                return r;
            }()
            << Kind::warning << dec_ar
            << QStringLiteral(
                   "تم فك التشفير بنجاح!\n\nعدد الملفات: 2\n\nملفات قطع عطلٌ أو انقطاعٌ للكهرباء "
                   "استبدالها في تشغيل سابق، وأُعيدت كاملة (1):\n/d/a\n\nملفات مؤقتة بقيت في المجلد ولم "
                   "يُزلها هذا التشغيل (1):\n/d/.vorelin-1-2.tmp: ملفه ليس بجانبه");
        QTest::newRow("en, decryption, every file")
            << dec << en << result(End::completed, 3, 3) << Kind::information << dec_en
            << QStringLiteral("Decryption completed!\n\nFiles processed: 3");
        // Plain files in a decryption are passed over, not failed: the box stays informational and
        // gives their number, 2, without their paths.
        QTest::newRow("en, decryption, plain files left")
            << dec << en
            << with(result(End::completed, 3, 1), {},
                    {item("/d/a", vorelin::not_a_token_reason), item("/d/b", vorelin::not_a_token_reason)})
            << Kind::information << dec_en
            << QStringLiteral(
                   "Decryption completed.\n\nFiles decrypted: 1\nFiles left as they were (not encrypted): 2");
        // Files it could not reach stay encrypted: the box must not open by saying it completed.
        QTest::newRow("en, decryption, a file not reached")
            << dec << en << with(result(End::completed, 3, 2), {item("/d/s", vorelin::not_regular_reason)})
            << Kind::warning << dec_en
            << QStringLiteral(
                   "Decryption finished, but some files and folders could not be reached.\n\nFiles "
                   "decrypted: 2\n\nFiles and folders that could not be reached, left as they were "
                   "(1):\n/d/s: not a regular file");
        // Here 1 file is decrypted, 1 failed and 1 was plain. The failure decides the kind and the
        // opening sentence; the unreached file is listed with its reason, and the plain one is
        // only counted at the end.
        QTest::newRow("ar, decryption, a file not reached and a plain one")
            << dec << ar
            << with(result(End::completed, 3, 1), {item("/d/s", vorelin::changed_reason)},
                    {item("/d/p", vorelin::not_a_token_reason)})
            << Kind::warning << dec_ar
            << QStringLiteral(
                   "انتهى فك التشفير، لكن تعذر الوصول إلى بعض الملفات والمجلدات.\n\nالملفات التي فُك "
                   "تشفيرها: 1\n\nملفات ومجلدات تعذر الوصول إليها وبقيت كما هي (1):\n/d/s: غيّره برنامج "
                   "آخر أثناء التشغيل\n\nملفات غير مشفرة تُركت كما هي: 1");
        // The same key decrypted the files before: the file is the fault, and the box says how to go on.
        QTest::newRow("en, decryption, stopped at a token after two files")
            << dec << en << stopped_at(End::key_error, 4, 2, item("/d/c", vorelin::bad_token_reason))
            << Kind::warning << dec_en
            << QStringLiteral(
                   "Decryption stopped before the end, at the file:\n/d/c\n\nFiles decrypted: 2 of 4\n\nThe "
                   "files before it decrypted with this key, so this file is damaged or was encrypted "
                   "with another key. Move it out of the folder, and a new decryption goes on past it.");
        // The counts decide the last paragraph: with 2 of 4 files done, the key has proved itself
        // and the box gives advice. The next row has the same kind of stop with 0 done, and there
        // the text ends after the count.
        QTest::newRow("ar, decryption, stopped at a token after two files")
            << dec << ar << stopped_at(End::key_error, 4, 2, item("/d/c", vorelin::bad_token_reason))
            << Kind::warning << dec_ar
            << QStringLiteral(
                   "توقف فك التشفير قبل إتمامه عند الملف:\n/d/c\n\nالملفات التي فُك تشفيرها: 2 من 4\n\nفُك "
                   "تشفير الملفات التي قبله بهذا المفتاح، فهذا الملف تالف أو مشفر بمفتاح آخر. انقله خارج "
                   "المجلد، ثم ابدأ فك التشفير من جديد ليتابع مع الملفات التي بعده.");
        // At the first file the key itself may be wrong: nothing more is claimed.
        QTest::newRow("en, decryption, stopped at the first file")
            << dec << en << stopped_at(End::key_error, 4, 0, item("/d/a", vorelin::bad_token_reason))
            << Kind::warning << dec_en
            << QStringLiteral(
                   "Decryption stopped before the end, at the file:\n/d/a\n\nFiles decrypted: 0 of 4");
        // Two files were done here as well, but the stop is a file error, so the advice about a
        // damaged file or another key must not appear. The reason is not given either; stop_box,
        // shown before this box, has it.
        QTest::newRow("en, decryption, stopped at an unwritable file after two")
            << dec << en << stopped_at(End::file_error, 4, 2, item("/d/c", vorelin::changed_reason))
            << Kind::warning << dec_en
            << QStringLiteral(
                   "Decryption stopped before the end, at the file:\n/d/c\n\nFiles decrypted: 2 of 4");
    }
    void closing_box() {
        QFETCH(RunMode, mode);
        QFETCH(QString, code);
        QFETCH(RunResult, run);
        QFETCH(Kind, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // The leading `::` is needed: inside the class the plain name finds this slot, which takes
        // no arguments and hides the free function under test.
        const RunBox box = ::closing_box(run, mode, table(code));
        QCOMPARE(read(box.text), text);
        QCOMPARE(box.title, title);
        QCOMPARE(box.kind, kind);
    }

    // The box before the closing one, where a decryption stopped at a file; key_error as the table has it.
    void stop_box_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<RunResult>("run");
        // False means that no box is expected at all; title and text are then left empty and are
        // not compared.
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("en, a token it cannot decrypt")
            << en << stopped_at(End::key_error, 4, 2, item("/d/c", vorelin::bad_token_reason)) << true
            << QStringLiteral("Error") << QStringLiteral("Invalid key! Decryption failed.");
        // The result holds the path /d/c, but the expected text blames the key and names no file.
        // The path comes in the closing box that follows.
        QTest::newRow("ar, a token it cannot decrypt")
            << ar << stopped_at(End::key_error, 4, 2, item("/d/c", vorelin::bad_token_reason)) << true
            << QStringLiteral("خطأ") << QStringLiteral("المفتاح غير صحيح! لا يمكن فك التشفير.");
        // Unlike a key error, a file error names the file and gives its reason on the line below.
        QTest::newRow("ar, a file changed meanwhile")
            << ar << stopped_at(End::file_error, 4, 2, item("/d/c", vorelin::changed_reason)) << true
            << QStringLiteral("خطأ")
            << QStringLiteral(
                   "تعذرت قراءة ملف أو كتابته، وتوقف فك التشفير عنده:\n\n/d/c\nغيّره برنامج آخر أثناء "
                   "التشغيل");
        QTest::newRow("en, completed")
            << en << result(End::completed, 3, 3) << false << QString() << QString();
    }
    void stop_box() {
        QFETCH(QString, code);
        QFETCH(RunResult, run);
        QFETCH(bool, shown);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const std::optional<RunBox> box = ::stop_box(run, table(code));
        // Compared before the box is opened, so a missing box and an unwanted one both fail here.
        // Past this line an empty optional means that the row expected none, and the slot ends.
        QCOMPARE(box.has_value(), shown);
        if (!box) return;
        QCOMPARE(box->kind, Kind::error);
        QCOMPARE(box->title, title);
        QCOMPARE(read(box->text), text);
    }

    // A run that fails as a whole says why in its language: the key's fault, a busy folder, no memory.
    void run_failure_box_data() {
        QTest::addColumn<RunMode>("mode");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("key");  // the key text the run was given; empty: `thrown` below
        QTest::addColumn<QString>("text");
        QTest::newRow("en, empty key")
            << RunMode::encrypt << en << QString()
            << QStringLiteral("An error occurred during encryption:\nThe key is empty.");
        QTest::newRow("ar, empty key")
            << RunMode::encrypt << ar << QString() << QStringLiteral("حدث خطأ أثناء التشفير:\nالمفتاح فارغ.");
        // This key has 8 characters where the message asks for 44, so it is refused with the
        // message about length and form. The empty key above has a message of its own.
        QTest::newRow("en, short key") << RunMode::decrypt << en << QStringLiteral("c2hvcnQ=")
                                       << QStringLiteral(
                                              "An error occurred during decryption:\nThe key must be 44 "
                                              "characters of URL-safe base64 (32 "
                                              "bytes), ending in \"=\".");
        QTest::newRow("ar, short key")
            << RunMode::decrypt << ar << QStringLiteral("c2hvcnQ=")
            << QStringLiteral(
                   "حدث خطأ أثناء فك التشفير:\nيجب أن يكون المفتاح 44 حرفاً بترميز base64 الآمن للروابط (32 "
                   "بايت)، وأن ينتهي بـ \"=\".");
        // This text has the right length, 44, and ends in "=", so only the "*" can be at fault.
        // That keeps the message about the alphabet apart from the one about length.
        QTest::newRow("ar, a character outside the alphabet")
            << RunMode::encrypt << ar << QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e*=")
            << QStringLiteral("حدث خطأ أثناء التشفير:\nالمفتاح ليس بترميز base64 صالح وآمن للروابط.");
    }
    void run_failure_box() {
        QFETCH(RunMode, mode);
        QFETCH(QString, code);
        QFETCH(QString, key);
        QFETCH(QString, text);
        std::exception_ptr failure;
        try {
            // The exception comes from the real constructor, so the rows cover both what it
            // refuses and how the refusal is worded.
            const vorelin::Fernet refused(key.toStdString());
            QFAIL("the key was taken");
        } catch (...) {
            // The exception_ptr keeps the exception alive after the catch block, so it can be
            // handed to run_failure_box below.
            failure = std::current_exception();
        }
        const RunBox box = ::run_failure_box(mode, table(code), failure);
        QCOMPARE(box.kind, Kind::error);
        QCOMPARE(box.title, table(code)["error"]);
        QCOMPARE(read(box.text), text);
    }

    void other_run_failures() {
        // `thrown` is taken by value with its own type, because make_exception_ptr copies the
        // static type. A parameter of type std::exception would slice the object, and the box
        // could no longer tell the cases apart.
        const auto box_for = [](const QString& code, auto thrown) {
            return read(
                ::run_failure_box(RunMode::decrypt, table(code), std::make_exception_ptr(thrown)).text);
        };
        QCOMPARE(box_for(ar, std::bad_alloc()), QStringLiteral("حدث خطأ أثناء فك التشفير:\nنفدت الذاكرة"));
        QCOMPARE(
            box_for(en, vorelin::FolderInUse("/d")),
            QStringLiteral("Another run is already working on this folder, on a folder inside it or on a "
                           "folder around it. No file was changed.\n\n/d"));
        // The second argument names who holds the lock. Without it, as in the comparison above,
        // the text speaks of another run.
        QCOMPARE(box_for(ar, vorelin::FolderInUse("/d", vorelin::FolderInUse::Holder::other_program)),
                 QStringLiteral("برنامج آخر يقفل هذا المجلد. لم يتغير أي ملف. أغلق ذلك البرنامج ثم حاول مرة "
                                "أخرى.\n\n/d"));
        // The expected text is taken from the table, so this checks which entry is chosen and that
        // the path fills {0}, not the wording. replace() works on a copy, and the table stays as
        // it is.
        QCOMPARE(box_for(en, vorelin::FolderGone("/d")),
                 QString(table(en)["folder_gone"]).replace("{0}", "/d"));
        QCOMPARE(box_for(en, vorelin::FolderRefused({vorelin::GuardRefusal::Why::program_folder, "/d"})),
                 QString(table(en)["guard_program"]).replace("{0}", "/d"));
        // A file's error keeps the opening sentence of the mode, followed by path and reason. The
        // folder errors above stand alone without it.
        QCOMPARE(box_for(ar, vorelin::FileError("/d/a", vorelin::too_large_for_memory_reason)),
                 QStringLiteral("حدث خطأ أثناء فك التشفير:\n/d/a: أكبر من أن تتسع له الذاكرة"));
        // An int is no std::exception and has no message, so it must end in the general wording,
        // the same as that of Code::unexpected.
        QCOMPARE(box_for(en, 7), QStringLiteral("An error occurred during decryption:\nunexpected failure"));
    }
};

// Supplies main() and runs the slots in the order of their declaration. The class with Q_OBJECT is
// defined in this source file, so the moc output has to be included after it.
QTEST_MAIN(ClosingBoxTest)
#include "test_closing_box.moc"
