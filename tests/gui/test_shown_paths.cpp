// Paths as the window shows them: with the system's own separators (`\` on Windows, also where the folder
// was given with `/`, as Qt gives it), unchanged on Linux, in the folder line, the question and the closing
// box alike.
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>

#include "app/lang.h"
#include "app/path_text.h"
#include "support.h"

namespace {

const QString key_a = QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");

// The text as it reads, without the invisible direction marks around a path.
QString read(QString text) {
    text.removeIf([](QChar c) { return c.unicode() >= 0x2066 && c.unicode() <= 0x2069; });
    return text;
}

}  // namespace

class ShownPathsTest : public QObject {
    Q_OBJECT

private slots:
    void paths_in_the_systems_form() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A folder as Qt's chooser and a drop give it: with `/` on every system.
        const QString folder = dir.path() + QStringLiteral("/data");
        test::write_file(folder + QStringLiteral("/sub/read-only.txt"), "old");
        test::write_file(folder + QStringLiteral("/plain.txt"), "old");
        const std::filesystem::path locked = to_path(folder + QStringLiteral("/sub/read-only.txt"));
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
        auto writable_again = qScopeGuard([&] {
            std::error_code ignored;
            std::filesystem::permissions(locked, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        });
#ifdef Q_OS_WIN
        const QString shown_folder = QString(folder).replace(QLatin1Char('/'), QLatin1Char('\\'));
        const QString shown_file = shown_folder + QStringLiteral("\\sub\\read-only.txt");
#else
        const QString shown_folder = folder;
        const QString shown_file = folder + QStringLiteral("/sub/read-only.txt");
#endif

        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        boxes.folder_answer = folder;
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        w.app._encrypt_folder();
        QTRY_VERIFY_WITH_TIMEOUT(!w.app.running, 20000);

        // The folder line may shorten a long path at its start: its telling end is what it shows.
        const QString line = read(w.app.folder_label->text());
        QVERIFY2(line.endsWith(shown_folder.right(40)), qPrintable(line));
        QCOMPARE(boxes.shown.size(), std::size_t{3});  // the chooser, the question, the closing box
        const QString question = read(boxes.shown[1].text);
        QVERIFY2(question.contains(shown_folder), qPrintable(question));
        const QString closing = read(boxes.shown[2].text);
        QVERIFY2(closing.contains(shown_file + QStringLiteral(": ")), qPrintable(closing));
#ifdef Q_OS_WIN
        for (const QString& text : {line, question, closing})
            QVERIFY2(!text.contains(QLatin1Char('/')), qPrintable(text));
#endif
    }
};

QTEST_MAIN(ShownPathsTest)
#include "test_shown_paths.moc"
