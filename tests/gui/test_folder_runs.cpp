// Folder choice, the pre-run check, the running state and whole runs through the window, offscreen.
// Every posted callback is recorded with the window's state after it, so the order of posts is checked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "app/lang.h"
#include "app/path_text.h"
#include "app/post_gate.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "support.h"

namespace {

// Expected texts mostly come from the program's own language tables, so a rewording there does not
// break these tests. Where a test spells a text out instead, it pins the wording itself.
const LangTable& ar() {
    return LANG.at(QStringLiteral("ar"));
}
const LangTable& en() {
    return LANG.at(QStringLiteral("en"));
}

// Two different keys that Fernet accepts. A token made with one cannot be decrypted with the
// other, which is how the tests below produce a wrong key or a foreign file.
const QString key_a = QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
const QString key_b = QStringLiteral("Dk9pZX0dXWq6e2yPcS2X0PAwmKuiwnLdEBQ_0YJnmCU=");

// One observation of the window: the bar in percent from 0 to 100, the status line, the running
// flag, and how many boxes have been shown so far, the confirming question included.
struct Snapshot {
    double bar;
    QString status;
    bool running;
    std::size_t boxes;

    // The bar is a quotient such as 1/3 * 100, so it is compared with a small absolute tolerance.
    // A relative comparison would be useless at 0, a value that each completed run passes through.
    bool operator==(const Snapshot& o) const {
        return qAbs(bar - o.bar) < 1e-9 && status == o.status && running == o.running && boxes == o.boxes;
    }
};

// Turns the recorded states into one line per post for a failure message, so that a wrong order
// can be read off directly. The bar is rounded to four places here, which is coarser than the
// comparison.
QString describe(const std::vector<Snapshot>& list) {
    QStringList lines;
    for (const Snapshot& s : list) {
        lines << QStringLiteral("bar %1 | %2 | running %3 | boxes %4")
                     .arg(s.bar, 0, 'f', 4)
                     .arg(s.status)
                     .arg(s.running)
                     .arg(s.boxes);
    }
    return lines.join(QLatin1Char('\n'));
}

// Records the window's state after every posted callback.
class PostRecorder {
public:
    // The hook is a single shared slot, so two recorders cannot work side by side: the later one
    // would replace the earlier. It holds references to the app and the dialogs, and both must
    // outlive the recorder.
    PostRecorder(VorelinApp& app, test::ScriptedDialogs& boxes) {
        PostGate::after_each_post() = [this, &app, &boxes] {
            // The state is stored before on_post is called. Whatever on_post changes in the window
            // therefore appears from the next snapshot on, not in the one it was handed.
            snaps.push_back(
                {app.progress_var.get(), app.status_label->text(), app.running, boxes.shown.size()});
            if (on_post) on_post(snaps.back());
        };
    }
    // The hook captured this object, the app and the dialogs by address, so it has to be emptied
    // before they go. A later post would otherwise write into a dead recorder.
    ~PostRecorder() { PostGate::after_each_post() = nullptr; }
    // A copy would not be the object the hook writes to, and destroying it would empty the hook
    // while the first recorder still needs it.
    PostRecorder(const PostRecorder&) = delete;
    PostRecorder& operator=(const PostRecorder&) = delete;

    std::vector<Snapshot> snaps;
    // Optional reaction to a post, left empty by most tests. The snapshot passed in lives inside
    // snaps, so the reference holds until the next one is added.
    std::function<void(const Snapshot&)> on_post;
};

// Builds the states the window must pass through, one per post.
class Expected {
public:
    // The start state is not itself an entry in states. It supplies the values that the first post
    // leaves alone, and states begins with the window as it is after that post.
    explicit Expected(Snapshot start) : now_(start) {}
    Expected& bar(double v) {
        return push([&] { now_.bar = v; });
    }
    Expected& status(const QString& s) {
        return push([&] { now_.status = s; });
    }
    // A box counts as a post of its own: the bar, the status and the running flag stay as they
    // were and the count goes up by one.
    Expected& box() {
        return push([&] { ++now_.boxes; });
    }
    // One progress step is two posts, the bar first and the status second. For 1 of 3 that gives a
    // state with 33.33 and the old text, then the same bar with the new text. With n = 0 the bar
    // is 0.0, since 0.0 / 0.0 would be NaN and equal to nothing.
    Expected& progress(std::size_t i, std::size_t n, const LangTable& t) {
        bar(n > 0 ? static_cast<double>(i) / static_cast<double>(n) * 100.0 : 0.0);
        return status(fill(t["processing"], {QString::number(i), QString::number(n)}));
    }
    // A run ends with three posts in this order: the running flag goes off, the bar returns to 0,
    // the status becomes "ready". Between the first and the last of them the status still shows
    // the final progress text.
    Expected& closing(const LangTable& t) {
        push([&] { now_.running = false; });
        bar(0.0);
        return status(t["ready"]);
    }
    std::vector<Snapshot> states;

private:
    // Changes one field of the current state and stores a full copy. Fields not mentioned carry
    // over from the post before, so an unexpected change of another field is caught too.
    template <typename F>
    Expected& push(F change) {
        change();
        states.push_back(now_);
        return *this;
    }
    Snapshot now_;
};

using Files = std::map<QString, QByteArray>;  // name relative to the folder -> content

void write_files(const QString& dir, const Files& files) {
    for (const auto& [name, content] : files) test::write_file(dir + QLatin1Char('/') + name, content);
}

// Reads the folder tree back in the same form that write_files takes, so the two can be compared
// directly. Hidden and system files are included, which makes a leftover temporary or lock file
// show up as an extra entry. Empty folders do not appear.
Files read_files(const QString& dir) {
    Files out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // QVERIFY cannot be used in a function that returns a value, because it leaves with a bare
        // return. An unreadable file therefore ends the program rather than passing as an empty
        // one.
        if (!f.open(QIODevice::ReadOnly)) qFatal("cannot read fixture");
        out[QDir(dir).relativeFilePath(path)] = f.readAll();
    }
    return out;
}

// Makes the fixture for decryption tests: same names, each content replaced by its token. The size
// is passed explicitly, since contents may hold zero bytes. Two tokens of the same content differ,
// because Fernet uses a fresh random IV, so tests compare decrypted contents and not tokens.
Files encrypted(const Files& plain, const QString& key) {
    const vorelin::Fernet fernet(key.toStdString());
    Files out;
    for (const auto& [name, content] : plain) {
        out[name] =
            QByteArray::fromStdString(fernet.encrypt(std::string_view(content.constData(), content.size())));
    }
    return out;
}

QByteArray decrypted(const QByteArray& token, const QString& key) {
    const vorelin::Fernet fernet(key.toStdString());
    return QByteArray::fromStdString(fernet.decrypt(std::string_view(token.constData(), token.size())));
}

// The standard fixture covers a text file, a binary file and an empty file, at three depths. The
// explicit length 3 matters: without it the QByteArray would end at the leading zero byte and be
// empty.
const Files three{{QStringLiteral("a.txt"), "alpha"},
                  {QStringLiteral("sub/b.bin"), QByteArray("\0\1\2", 3)},
                  {QStringLiteral("sub/deeper/c"), ""}};

// A window in English with a folder and a key chosen, ready to run.
struct Prepared {
    // The order of these members matters. posts is built from the two before it, and it is
    // destroyed first, so the hook is gone before the window and the dialogs are.
    test::ScriptedDialogs boxes;
    test::Window w;
    PostRecorder posts{w.app, boxes};

    // The window starts in Arabic, so one toggle gives English. Choosing a folder is itself
    // recorded as a shown box. The list is cleared last so that the question of the coming run is
    // box 0 and the first box posted by the run is box 1.
    Prepared(const QString& folder, const QString& key, bool english = true) {
        if (english) w.app._toggle_lang();
        boxes.folder_answer = folder;
        w.app._choose_folder();
        w.app.key_var.set(key);
        boxes.shown.clear();
    }

    // As the first post finds it: running, and the question already answered.
    Snapshot start() const { return {0.0, w.app.status_label->text(), true, 1}; }

    // Starts a run and turns the event loop until the expected number of posts has arrived. A
    // failed comparison here leaves this helper but not the calling test, so callers go on to
    // compare the recorded states or boxes themselves.
    void run(bool encrypt, std::size_t posts_expected) {
        if (encrypt) {
            w.app._encrypt_folder();
        } else {
            w.app._decrypt_folder();
        }
        QTRY_COMPARE_WITH_TIMEOUT(posts.snaps.size(), posts_expected, 30000);
        QTest::qWait(30);  // a stray late post would show up here
    }
};

// Rows for a case in both directions.
void add_directions() {
    // Supplies the column that the test fetches as "encrypt". A test function named X takes its
    // rows from the slot X_data, which is why small slots below do nothing but call this.
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("encryption") << true;
    QTest::newRow("decryption") << false;
}

}  // namespace

// Qt Test runs the private slots one after another, and once per row where a matching _data slot
// exists. A helper placed among these slots would be run as a test too, so the helpers live in the
// namespace above.
class FolderRunsTest : public QObject {
    Q_OBJECT

    QTemporaryDir links_;  // links to system folders, for the guard

private slots:
    void choose_folder_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        // The slash and 49 letters make exactly 50 characters, the longest path that is shown
        // whole.
        const QString fifty = QStringLiteral("/") + QString(49, QLatin1Char('x'));
        // At 51 characters the label keeps the last 47 and puts three dots before them, 50 in
        // total again. The four characters dropped are "/yxx".
        const QString fifty_one = QStringLiteral("/y") + QString(49, QLatin1Char('x'));
        const QString arabic = QStringLiteral("/") + QString(50, QChar(0x0645));  // 51 code points
        // 51 code points but 101 UTF-16 units, as each of these characters is a surrogate pair.
        // Taking the last 47 units, an odd number, would cut a pair in half. The expected text
        // keeps 47 whole characters, which are 94 units.
        const QString astral = QStringLiteral("/") + QString::fromUcs4(U"\U0001F511").repeated(50);
        const QString dots = QStringLiteral("...");
        QTest::newRow("50 characters, whole") << fifty << path_text(fifty);
        QTest::newRow("51 characters, shortened") << fifty_one << path_text(fifty_one.right(47), dots);
        QTest::newRow("Arabic, by code points") << arabic << path_text(QString(47, QChar(0x0645)), dots);
        QTest::newRow("outside the BMP, never split")
            << astral << path_text(QString::fromUcs4(U"\U0001F511").repeated(47), dots);
    }

    // Checks that shortening affects the label alone: selected_folder keeps the full path, which
    // is what a run works on. The paths are not created first, so choosing must not depend on
    // their being there.
    void choose_folder() {
        QFETCH(QString, path);
        QFETCH(QString, shown);
        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        boxes.folder_answer = path;
        w.app._choose_folder();
        QCOMPARE(w.app.selected_folder.value(), path);
        QCOMPARE(w.app.folder_label->text(), QStringLiteral("Selected: ") + shown);
        // A cancelled choice keeps what was there.
        boxes.folder_answer.clear();
        // The empty answer stands for a cancelled chooser.
        w.app._choose_folder();
        QCOMPARE(w.app.selected_folder.value(), path);
        QCOMPARE(w.app.folder_label->text(), QStringLiteral("Selected: ") + shown);
        // Two entries, one for each time the chooser opened. A warning after the cancelled choice
        // would make a third.
        QCOMPARE(boxes.shown.size(), std::size_t(2));
        QCOMPARE(boxes.shown[1].kind, QStringLiteral("folder"));
    }

    // The pre-run check's order, and "no" (or a silent refusal) leaving everything as it was.
    void pre_run_check_data() {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("key");  // "<placeholder>": the field shows its placeholder
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("kind");  // of the one box shown; empty: none
        QTest::addColumn<QString>("text");
        // With both missing, the folder warning alone is expected: the folder is checked before
        // the key and the first failure ends the check.
        QTest::newRow("neither folder nor key") << false << "<placeholder>" << false << "warning"
                                                << "Please select a folder first.";
        QTest::newRow("no folder") << false << key_a << false << "warning"
                                   << "Please select a folder first.";
        QTest::newRow("placeholder") << true << "<placeholder>" << false << "warning"
                                     << "Please enter a key first.";
        QTest::newRow("empty field") << true << "" << false << "warning"
                                     << "Please enter a key first.";
        // The window is in English here, so this Arabic text is not the placeholder it shows. It
        // counts as something typed and the check goes on to the question.
        QTest::newRow("Arabic placeholder after a switch")
            << true << "أدخل المفتاح هنا أو قم بتوليده أولاً..." << false << "question"
            << "";
        // White space gets past this check because the check does not trim. The run does trim, and
        // then refuses the empty key, as the "white space only" row of refused_key_data shows.
        QTest::newRow("spaces pass") << true << "   " << false << "question"
                                     << "";
        QTest::newRow("key, answered no") << true << key_a << false << "question"
                                          << "";
        // During a run there is no box at all. The call must return silently and leave the running
        // state on.
        QTest::newRow("a run under way") << true << key_a << true << ""
                                         << "";
    }

    // Each row is tried in both directions on one window. The second pass also shows that the
    // first refusal left nothing behind that changes the outcome.
    void pre_run_check() {
        QFETCH(bool, folder);
        QFETCH(QString, key);
        QFETCH(bool, running);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QTemporaryDir dir;
        // A long path: the question must show it whole although the folder line shortens it.
        const QString path =
            dir.path() + QStringLiteral("/a-folder-with-a-rather-long-name-to-show-it-whole");
        write_files(path, three);
        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        // With "no" as the answer, rows that reach the question stop there, and the folder's
        // contents can be compared with the fixture for every row alike.
        boxes.answer_yes = false;
        if (folder) {
            boxes.folder_answer = path;
            w.app._choose_folder();
        }
        // Leaving key_var alone keeps the field in its initial state, showing the placeholder.
        // Setting the marker text would make it an ordinary key.
        if (key != QLatin1String("<placeholder>")) w.app.key_var.set(key);
        // Puts the window into the running state without a run behind it, so nothing finishes
        // meanwhile and the refusal can be tested at leisure.
        if (running) w.app._set_running(true);
        // A text the program does not produce itself, so that a write to the status line, even of
        // "ready", would be noticed.
        w.app.status_label->setText(QStringLiteral("as it was"));
        boxes.shown.clear();

        for (bool encrypt : {true, false}) {
            boxes.shown.clear();
            encrypt ? w.app._encrypt_folder() : w.app._decrypt_folder();
            // Lets the event loop turn, so that posts from a run started by mistake would arrive
            // before the checks below.
            QTest::qWait(20);
            if (kind.isEmpty()) {
                QVERIFY(boxes.shown.empty());
            } else {
                QCOMPARE(boxes.shown.size(), std::size_t(1));
                QCOMPARE(boxes.shown[0].kind, kind);
            }
            if (kind == QLatin1String("warning")) {
                QCOMPARE(boxes.shown[0].title, QStringLiteral("Error"));
                QCOMPARE(boxes.shown[0].text, text);
            }
            if (kind == QLatin1String("question")) {
                QCOMPARE(boxes.shown[0].title, encrypt ? en()["enc_btn"] : en()["dec_btn"]);
                // The question names the folder without shortening. The added name with its slash
                // is 50 characters, so with the temporary folder before it the path is over the
                // limit of 50 wherever that folder lies.
                QCOMPARE(boxes.shown[0].text,
                         fill(encrypt ? en()["confirm_enc"] : en()["confirm_dec"], {path_text(path)}));
                // Proves the premise of the check above: the label really did shorten this path.
                // The character before the dots is the left-to-right isolate that path_text puts
                // around a path, and the dots stand inside it.
                QVERIFY(w.app.folder_label->text().startsWith(QStringLiteral("Selected: \u2066...")));
            }
            QCOMPARE(w.app.running, running);
            QCOMPARE(w.app.enc_btn->isEnabled(), !running);
            QCOMPARE(w.app.status_label->text(), QStringLiteral("as it was"));
            QCOMPARE(read_files(path), three);
        }
        // No run will end this state, so the test takes back what it set before the window is
        // destroyed.
        if (running) w.app._set_running(false);
    }

    // Every post of a run in order: N = 0 and N = 3, in both directions.
    void post_order_data() {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("folder");  // the chosen folder's name inside the temporary one
        const QString ascii = QStringLiteral("plain");
        // A name with non-ASCII letters and a space takes the path through each conversion between
        // the window's text and the file system.
        const QString arabic = QStringLiteral("مجلد ملفات");
        QTest::newRow("encrypt, empty folder") << true << 0 << ascii;
        QTest::newRow("encrypt, three files") << true << 3 << ascii;
        QTest::newRow("encrypt, three files, folder named in Arabic") << true << 3 << arabic;
        QTest::newRow("decrypt, empty folder") << false << 0 << ascii;
        QTest::newRow("decrypt, three files") << false << 3 << ascii;
        QTest::newRow("decrypt, three files, folder named in Arabic") << false << 3 << arabic;
    }

    // Compares a complete run with the exact list of states. For three files that is 2 posts for
    // each of 0, 1, 2 and 3 of 3, one box and three closing posts, 12 in all. For an empty folder
    // it is 2 + 1 + 3 = 6.
    void post_order() {
        QFETCH(bool, encrypt);
        QFETCH(int, n);
        QFETCH(QString, folder);
        QTemporaryDir scratch;
        const QString chosen = scratch.path() + QLatin1Char('/') + folder;
        QVERIFY(QDir().mkpath(chosen));
        const Files plain = n == 0 ? Files{} : three;
        write_files(chosen, encrypt ? plain : encrypted(plain, key_a));
        // Folders do not count as files: a tree made of empty folders must still give N = 0.
        if (n == 0) QVERIFY(QDir().mkpath(chosen + QStringLiteral("/only/empty/folders")));
        Prepared p(chosen, QStringLiteral("\n ") + key_a + QStringLiteral(" \n"));  // trimmed by the run

        Expected expected(p.start());
        // Progress i of n is posted before file i is handled, so these steps run from 0 to n - 1.
        // The step n of n comes once, after the last file, and is the only one when n is 0.
        for (int i = 0; i < n; ++i) expected.progress(i, n, en());
        expected.progress(n, n, en()).box().closing(en());
        // Before any callback ran, the run had already entered the running state.
        encrypt ? p.w.app._encrypt_folder() : p.w.app._decrypt_folder();
        // Controls that would start a second run or replace the folder or key are off. These
        // checks need no wait, because the event loop has not turned since the call.
        for (QPushButton* b : {p.w.app.enc_btn, p.w.app.dec_btn, p.w.app.gen_key_btn, p.w.app.choose_btn}) {
            QVERIFY(!b->isEnabled());
        }
        // Copying and pasting the key, editing it, switching the language and the help menu stay
        // usable during a run. The run must therefore not depend on the field or the language
        // staying as they were.
        for (QWidget* b : std::initializer_list<QWidget*>{p.w.app.copy_key_btn, p.w.app.paste_key_btn,
                                                          p.w.app.lang_btn, p.w.app.key_entry}) {
            QVERIFY(b->isEnabled());
        }
        QVERIFY(p.w.app._help_menu->actions().front()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(p.posts.snaps.size(), expected.states.size(), 30000);
        QTest::qWait(30);
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        // Two posts per step put the bar of the final step at index 2 * n. For n = 3 that is index
        // 6 with 100, for n = 0 it is index 0 with 0.
        QCOMPARE(p.posts.snaps[2 * n].bar, n == 0 ? 0.0 : 100.0);

        QCOMPARE(p.boxes.shown.size(), std::size_t(2));  // the question, the completion box
        QCOMPARE(p.boxes.shown[1].kind, QStringLiteral("information"));
        QCOMPARE(p.boxes.shown[1].title, encrypt ? en()["enc_btn"] : en()["dec_btn"]);
        QCOMPARE(p.boxes.shown[1].text,
                 fill(encrypt ? en()["enc_done"] : en()["dec_done"], {QString::number(n)}));
        // The four controls that were off during the run must come back with the closing posts.
        for (QPushButton* b : {p.w.app.enc_btn, p.w.app.dec_btn, p.w.app.gen_key_btn, p.w.app.choose_btn}) {
            QVERIFY(b->isEnabled());
        }

        // The same number of files as before means that no temporary or lock file is left.
        // Encrypted files are checked by decrypting them, as their tokens cannot be predicted.
        const Files after = read_files(chosen);
        QCOMPARE(after.size(), plain.size());  // nothing left beside the files
        for (const auto& [name, content] : plain) {
            QCOMPARE(encrypt ? decrypted(after.at(name), key_a) : after.at(name), content);
        }
    }

    // A switch during a run: later progress texts in the new language, the box and "ready" in the old.
    void switch_language_during_a_run() {
        QTemporaryDir dir;
        write_files(dir.path(), three);
        Prepared p(dir.path(), key_a, /*english=*/false);
        bool switched = false;
        // Runs in the window's thread, right after the post that showed "0 of 3". The worker may
        // have queued later posts by then, and they must still come out in English, so their text
        // has to follow the language at the moment of showing.
        p.posts.on_post = [&](const Snapshot& s) {
            // Without the flag the switch would happen twice. The next post moves only the bar,
            // the Arabic "0 of 3" is still in the status line, and the condition would match again
            // and switch back.
            if (!switched &&
                s.status == fill(ar()["processing"], {QStringLiteral("0"), QStringLiteral("3")})) {
                switched = true;
                p.w.app._toggle_lang();
            }
        };
        Expected expected(p.start());
        expected.progress(0, 3, ar());
        for (int i = 1; i <= 3; ++i) expected.progress(i, 3, en());
        // The box and the closing status stay in Arabic because a run keeps the language it was
        // started in. The switch itself adds no post, so the list has the usual length for three
        // files.
        expected.box().closing(ar());
        p.run(true, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        QCOMPARE(p.boxes.shown[1].title, ar()["enc_btn"]);
        QCOMPARE(p.boxes.shown[1].text, fill(ar()["enc_done"], {QStringLiteral("3")}));
        // The window as a whole is in English after the run; keeping the old language for the box
        // must not turn the switch back.
        QCOMPARE(p.w.app.lang, QStringLiteral("en"));
        QCOMPARE(p.w.app.lang_btn->text(), en()["lang_btn"]);
    }

    // A key the format refuses: an error box, no progress, no file touched.
    void refused_key_data() {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("key");
        QTest::newRow("encrypt, not a key") << true << "not a key";
        QTest::newRow("encrypt, white space only") << true << " \t ";
        // The format wants 44 characters; this key is cut to 40.
        QTest::newRow("decrypt, short key") << false << key_a.left(40);
        // Replaces the character at index 20 by a space, so the length stays at 44. Trimming
        // cannot remove a space inside, so the format itself has to refuse the key.
        QTest::newRow("decrypt, space inside") << false << key_a.left(20) + QLatin1Char(' ') + key_a.mid(21);
    }

    // The key is judged before any file is counted, so the list of states has no progress at all:
    // one error box and three closing posts, 4 in total.
    void refused_key() {
        QFETCH(bool, encrypt);
        QFETCH(QString, key);
        QTemporaryDir dir;
        const Files before = encrypt ? three : encrypted(three, key_a);
        write_files(dir.path(), before);
        Prepared p(dir.path(), key);
        Expected expected(p.start());
        expected.box().closing(en());
        p.run(encrypt, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        const test::Shown& box = p.boxes.shown.at(1);
        QCOMPARE(box.kind, QStringLiteral("error"));
        QCOMPARE(box.title, QStringLiteral("Error"));
        const QString prefix = encrypt ? QStringLiteral("An error occurred during encryption:\n")
                                       : QStringLiteral("An error occurred during decryption:\n");
        QVERIFY2(box.text.startsWith(prefix) && box.text.size() > prefix.size(), qPrintable(box.text));
        // {0} is the key format's own text.
        try {
            // Builds a Fernet from the key trimmed as the run trims it and takes the text of the
            // exception. This ties the box to the real reason without writing the wording out a
            // second time.
            const vorelin::Fernet refused(key.trimmed().toStdString());
            QFAIL("the key was accepted");
        } catch (const vorelin::KeyFormatError& e) {
            QCOMPARE(box.text, prefix + QString::fromStdString(e.what()));
        }
        // A byte-for-byte comparison, also for the tokens in the decrypting rows: a refused key
        // must not cause so much as a rewrite.
        QCOMPARE(read_files(dir.path()), before);
    }

    // Another key's tokens: key_error before the final progress, nothing changed, "stopped" at 0 of N.
    void wrong_key_changes_nothing() {
        QTemporaryDir dir;
        const Files before = encrypted(three, key_a);
        write_files(dir.path(), before);
        Prepared p(dir.path(), key_b);
        // The order of the files is the walk's own, so the test asks for it instead of assuming
        // it. The list is a temporary and is gone at the end of this statement, which matters
        // because a list holds the folder's lock and the run needs it.
        const QString first = from_path(p.w.app._collect_files(dir.path()).path(0));
        Expected expected(p.start());
        // Nine posts: progress 0 of 3, the key error, progress 3 of 3, the closing box, and the
        // closing three. The bar runs to 100 although nothing was decrypted, so the count that
        // tells the truth is the one in the closing box.
        expected.progress(0, 3, en()).box().progress(3, 3, en()).box().closing(en());
        p.run(false, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        QCOMPARE(p.boxes.shown[1].kind, QStringLiteral("error"));
        QCOMPARE(p.boxes.shown[1].title, QStringLiteral("Error"));
        QCOMPARE(p.boxes.shown[1].text, QStringLiteral("Invalid key! Decryption failed."));
        QCOMPARE(p.boxes.shown[2].kind, QStringLiteral("warning"));
        QCOMPARE(p.boxes.shown[2].title, en()["dec_btn"]);
        // 0 of 3, because the very first file already failed, and that file is named.
        QCOMPARE(p.boxes.shown[2].text,
                 fill(en()["dec_stopped"], {QStringLiteral("0"), QStringLiteral("3"), path_text(first)}));
        QCOMPARE(read_files(dir.path()), before);
    }

    // A token of another key after files this key decrypted: the closing box says the file is the fault and
    // how to go on, in the run's language; the key_error box before it stays as it is.
    void stopped_decryption_explains_itself_data() {
        QTest::addColumn<bool>("english");
        QTest::newRow("English") << true;
        QTest::newRow("Arabic") << false;
    }
    void stopped_decryption_explains_itself() {
        QFETCH(bool, english);
        const LangTable& t = english ? en() : ar();
        QTemporaryDir dir;
        write_files(dir.path(), encrypted(three, key_a));
        QString second;
        {
            // The block ends the list's life, and with it the hold on the folder, before the run
            // below starts.
            const vorelin::FileList order = test::Window().app._collect_files(dir.path());
            second = from_path(order.path(1));
        }
        QFile other(second);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Puts a well-formed token of the other key in place of the second file. key_a opens the
        // first file and then meets one that it cannot.
        other.write(encrypted({{QStringLiteral("x"), "other"}}, key_b).at(QStringLiteral("x")));
        other.close();
        Prepared p(dir.path(), key_a, english);
        // Progress 0 and 1 of 3 make 4 posts, the final progress 2, the two boxes 2 and the
        // closing 3, so 11.
        p.run(false, 2 * 2 + 2 + 2 + 3);
        QCOMPARE(p.boxes.shown.size(), std::size_t(3));
        QCOMPARE(p.boxes.shown[1].text, t["key_error"]);
        // The hint is written out here rather than taken from the table, so that losing the advice
        // from the text fails the test.
        const QString hint =
            english ? QStringLiteral("Move it out of the folder, and a new decryption goes on past it.")
                    : QStringLiteral("انقله خارج المجلد، ثم ابدأ فك التشفير من جديد");
        // Only the beginning is compared with the table's text, since the advice follows it. The
        // count is 1 because the first file was decrypted before the run stopped at the second.
        QVERIFY2(p.boxes.shown[2].text.startsWith(
                     fill(t["dec_stopped"], {QStringLiteral("1"), QStringLiteral("3"), path_text(second)})),
                 qPrintable(p.boxes.shown[2].text));
        QVERIFY2(p.boxes.shown[2].text.contains(hint), qPrintable(p.boxes.shown[2].text));
    }

    // The Arabic window gives a key's fault in Arabic.
    void refused_key_in_arabic() {
        QTemporaryDir dir;
        write_files(dir.path(), three);
        Prepared p(dir.path(), QStringLiteral("not a key"), false);
        // One error box and three closing posts; the key is refused before any progress.
        p.run(true, 1 + 3);
        // The whole text is spelled out to show that both parts are Arabic, the sentence around
        // the fault and the reason that comes from the key format.
        QCOMPARE(p.boxes.shown.at(1).text,
                 QStringLiteral(
                     "حدث خطأ أثناء التشفير:\nيجب أن يكون المفتاح 44 حرفاً بترميز base64 الآمن للروابط (32 "
                     "بايت)، وأن ينتهي بـ \"=\"."));
        QCOMPARE(read_files(dir.path()), three);
    }

    // Plain files among tokens are passed over and counted; the rest decrypts.
    void mixed_folder_decrypts_fully() {
        QTemporaryDir dir;
        Files before = encrypted(three, key_a);
        // One ordinary text and one empty file. Neither is a token, and an empty file must not be
        // taken for a damaged one.
        before[QStringLiteral("never encrypted.txt")] = "plain text, no token";
        before[QStringLiteral("sub/also plain")] = "";
        write_files(dir.path(), before);
        Prepared p(dir.path(), key_a);
        Expected expected(p.start());
        // Files that are passed over count towards the progress as well, so N is 5 and not 3.
        for (int i = 0; i < 5; ++i) expected.progress(i, 5, en());
        expected.progress(5, 5, en()).box().closing(en());
        p.run(false, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        QCOMPARE(p.boxes.shown[1].kind, QStringLiteral("information"));
        // Three files decrypted, two passed over. This is an information box: plain files in the
        // folder are not treated as a failure.
        QCOMPARE(p.boxes.shown[1].text,
                 fill(en()["dec_partial"], {QStringLiteral("3"), QStringLiteral("2")}));
        Files after = three;
        after[QStringLiteral("never encrypted.txt")] = "plain text, no token";
        after[QStringLiteral("sub/also plain")] = "";
        QCOMPARE(read_files(dir.path()), after);
    }

    // Files that cannot be written: counted and named in encryption, file_error in decryption.
    void unwritable_file_data() { add_directions(); }

    // The same obstacle has different results by direction. Encryption skips the file, finishes
    // the others and reports at the end; decryption stops at it.
    void unwritable_file() {
        QFETCH(bool, encrypt);
        QTemporaryDir dir;
        const Files before = encrypt ? three : encrypted(three, key_a);
        write_files(dir.path(), before);
        const QString locked = dir.path() + QStringLiteral("/sub/b.bin");
        // Declared after dir and so destroyed before it, which lets go of the file before the
        // temporary folder is removed.
        test::Unwritable guard(to_path(locked));
        if (!guard.ok()) QSKIP("cannot make a file unwritable here (no immutable flag support)");
        Prepared p(dir.path(), key_a);
        // start() copies the status line as it stands at that moment, so the first expected state,
        // in which only the bar has been set, carries this empty text.
        p.w.app.status_label->setText(QString());

        // k becomes the locked file's place in the walk's order. Decryption handles files 0 to k -
        // 1 before it stops, so both the expected posts and the final count depend on it.
        std::size_t k = 0;
        {
            const vorelin::FileList order = p.w.app._collect_files(dir.path());  // holds the folder's lock
            QCOMPARE(order.size(), std::size_t(3));
            while (from_path(order.path(k)) != locked) ++k;
        }

        Expected expected(p.start());
        // The failure makes no box of its own and no gap in the progress: the posts are the same
        // 12 as in a run without faults.
        if (encrypt) {
            for (int i = 0; i < 3; ++i) expected.progress(i, 3, en());
            expected.progress(3, 3, en()).box().closing(en());
        } else {
            // The step for k itself is included, because progress is posted before the file is
            // tried. With k = 1 that makes 4 posts, then the error box, the final progress, the
            // closing box and the closing three: 11.
            for (std::size_t i = 0; i <= k; ++i) expected.progress(i, 3, en());
            expected.box().progress(3, 3, en()).box().closing(en());
        }
        p.run(encrypt, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));

        const Files after = read_files(dir.path());
        QCOMPARE(after.size(), before.size());
        // The file that could not be written must hold its old bytes, not a shortened or
        // half-written version.
        QCOMPARE(after.at(QStringLiteral("sub/b.bin")), before.at(QStringLiteral("sub/b.bin")));
        if (encrypt) {
            const test::Shown& box = p.boxes.shown.at(1);
            QCOMPARE(box.kind, QStringLiteral("warning"));
            QCOMPARE(box.title, en()["enc_btn"]);
            // Filling the last placeholder with nothing gives the fixed part of the text with its
            // counts, 2 done and 1 failed. The file's name and reason are then expected directly
            // after it.
            const QString head =
                fill(en()["enc_partial"], {QStringLiteral("2"), QStringLiteral("1"), QString()});
            QVERIFY2(box.text.startsWith(head + path_text(locked) + QStringLiteral(": ")),
                     qPrintable(box.text));
            // The 2 stands for the colon and space after the name. Anything beyond that is the
            // reason given by the system.
            QVERIFY(box.text.size() >
                    head.size() + path_text(locked).size() + 2);  // with the system's reason
            // A file that went well must not be listed among the failures.
            QVERIFY(!box.text.contains(QLatin1String("a.txt")));
            for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("sub/deeper/c")}) {
                QCOMPARE(decrypted(after.at(name), key_a), three.at(name));
            }
        } else {
            const test::Shown& box = p.boxes.shown.at(1);
            QCOMPARE(box.kind, QStringLiteral("error"));
            QCOMPARE(box.title, QStringLiteral("Error"));
            const QString head = fill(en()["file_error"], {path_text(locked), QString()});
            QVERIFY2(box.text.startsWith(head) && box.text.size() > head.size(), qPrintable(box.text));
            // The user must be able to tell a file that cannot be written from a wrong key, so the
            // two texts may not be the same.
            QVERIFY(box.text != en()["key_error"]);
            const test::Shown& end = p.boxes.shown.at(2);
            QCOMPARE(end.kind, QStringLiteral("warning"));
            // k is the number of files decrypted before the stop, so it also serves as the count
            // in the text.
            QCOMPARE(end.text,
                     fill(en()["dec_stopped"], {QString::number(k), QStringLiteral("3"), path_text(locked)}));
        }
    }

    // Many failures: the box names the first few and counts all.
    void many_failures_are_counted() {
        QTemporaryDir dir;
        Files before;
        for (int i = 0; i < 8; ++i) before[QStringLiteral("f%1").arg(i)] = QByteArray(10, 'x');
        write_files(dir.path(), before);
        // Held by pointer so that growth of the vector moves the pointers and leaves the guards
        // where they are.
        std::vector<std::unique_ptr<test::Unwritable>> guards;
        // Locks f0 to f6 and leaves f7 writable, which gives the counts 1 and 7 checked below.
        for (int i = 0; i < 7; ++i) {
            guards.push_back(
                std::make_unique<test::Unwritable>(to_path(dir.path() + QStringLiteral("/f%1").arg(i))));
            if (!guards.back()->ok()) QSKIP("cannot make a file unwritable here (no immutable flag support)");
        }
        Prepared p(dir.path(), key_a);
        // Progress goes from 0 to 8 of 8, nine steps of two posts, then one box and the closing
        // three: 22.
        p.run(true, 2 * 9 + 1 + 3);
        const test::Shown& box = p.boxes.shown.at(1);
        const QString head = fill(en()["enc_partial"], {QStringLiteral("1"), QStringLiteral("7"), QString()});
        QVERIFY2(box.text.startsWith(head), qPrintable(box.text));
        // Seven failures, yet the part after the head has five lines. The list is cut while the
        // count in the head stays complete.
        QCOMPARE(box.text.mid(head.size()).split(QLatin1Char('\n')).size(), 5);
    }

    // The system's own folders and those that hold this program are refused before the question, with a
    // warning that says why; the question is answered no, so that nothing could run even if they were not.
    void system_guard_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("refusal");  // the text key, empty: the question comes
        QTest::newRow("root") << "/"
                              << "guard_system";
        QTest::newRow("inside a system folder") << "/usr/share"
                                                << "guard_system";
        // The text alone reads as /etc, but where /lib is a link into /usr, following it leads to
        // /usr/etc. The refusal is expected whichever way the name resolves.
        QTest::newRow("a system folder through its other name") << "/lib/../etc/"
                                                                << "guard_system";
        QTest::newRow("the variable data") << "/var/lib"
                                           << "guard_system";
        // Judged by the folder a path resolves to, not by the path as typed.
        const QString link = links_.filePath(QStringLiteral("settings"));
        // The link lives in links_, a member, because the rows are built before the test body
        // runs. A temporary folder local to this slot would be deleted by then and the link with
        // it.
        QFile::link(QStringLiteral("/etc"), link);
        QTest::newRow("a link to /etc") << link << "guard_system";
        for (const char* system : {"/dev/shm", "/boot", "/proc", "/sys", "/sbin", "/lib64", "/run/lock"})
            QTest::newRow(system) << QString::fromLatin1(system) << "guard_system";
        // Encrypting here would change the running program's own files. The next row takes the
        // folder around it, since a run also goes into subfolders.
        QTest::newRow("the program's own folder")
            << QCoreApplication::applicationDirPath() << "guard_program";
        QTest::newRow("a folder around the program")
            << QFileInfo(QCoreApplication::applicationDirPath()).path() << "guard_program";
        // An exception inside /var, whose /var/lib is refused above. The folder need not exist:
        // the question comes before the run looks at the files.
        QTest::newRow("scratch space in /var/tmp") << "/var/tmp/vorelin-no-such-folder"
                                                   << "";
        // Likewise allowed although it lies under /run, where /run/lock is refused, because
        // removable drives are mounted there.
        QTest::newRow("a removable drive") << "/run/media/someone/DRIVE"
                                           << "";
    }

    void system_guard() {
        QFETCH(QString, folder);
        QFETCH(QString, refusal);
        // Which system folders exist differs between machines. A row is skipped when its folder is
        // absent, since an absent path does not show how the real folder is judged.
        if (refusal == QStringLiteral("guard_system") && !QFileInfo::exists(folder))
            QSKIP(qPrintable(folder + QStringLiteral(" does not exist on this machine")));
        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        boxes.answer_yes = false;
        boxes.folder_answer = folder;
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        for (bool encrypt : {true, false}) {
            boxes.shown.clear();
            encrypt ? w.app._encrypt_folder() : w.app._decrypt_folder();
            QCOMPARE(boxes.shown.size(), std::size_t(1));
            // Holds for both outcomes: a refused folder starts nothing, and a question answered
            // "no" starts nothing either.
            QCOMPARE(w.app.running, false);
            if (refusal.isEmpty()) {
                QCOMPARE(boxes.shown[0].kind, QStringLiteral("question"));
                continue;
            }
            QVERIFY2(
                boxes.shown[0].kind == QStringLiteral("warning"),
                qPrintable(QStringLiteral("not refused: %1 (a %2 came)").arg(folder, boxes.shown[0].kind)));
            QCOMPARE(boxes.shown[0].title, en()["error"]);
            // Cuts the table's text at its first placeholder and compares that opening, so the
            // test does not depend on the form in which the folder is named after it.
            const QString head = en()[refusal.toStdString()].section(QStringLiteral("{0}"), 0, 0);
            QVERIFY2(boxes.shown[0].text.startsWith(head), qPrintable(boxes.shown[0].text));
        }
    }

    // The home folder itself may be encrypted, but its question says first what that means.
    void home_folder_question() {
        QTemporaryDir home;
        const QByteArray old_home = qgetenv("HOME");
        // Qt reads HOME anew when asked for the home folder, so changing it here makes the
        // temporary folder the user's home for this test.
        qputenv("HOME", QFile::encodeName(home.path()));
        // A failed QCOMPARE returns from the test at once. The scope guard puts HOME back on that
        // path too, so the tests that follow are not affected.
        auto restore = qScopeGuard([&] { qputenv("HOME", old_home); });
        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        boxes.answer_yes = false;
        w.app.key_var.set(key_a);
        // The same folder with and without a trailing slash: recognising the home folder must not
        // depend on how the path is spelled.
        for (const QString& folder : {home.path(), home.path() + QStringLiteral("/")}) {
            boxes.folder_answer = folder;
            w.app._choose_folder();
            boxes.shown.clear();
            w.app._encrypt_folder();
            w.app._decrypt_folder();
            QCOMPARE(boxes.shown.size(), std::size_t(2));
            QCOMPARE(boxes.shown[0].text, fill(en()["confirm_enc_home"], {path_text(folder)}));
            // Decrypting the home folder gets the ordinary question; the extra warning belongs to
            // encryption.
            QCOMPARE(boxes.shown[1].text, fill(en()["confirm_dec"], {path_text(folder)}));
        }
        // A folder inside the home folder is an ordinary choice. The special question is for the
        // home folder itself, not for what lies below it.
        QDir(home.path()).mkdir(QStringLiteral("Documents"));
        boxes.folder_answer = home.path() + QStringLiteral("/Documents");
        w.app._choose_folder();
        boxes.shown.clear();
        w.app._encrypt_folder();
        QCOMPARE(boxes.shown.at(0).text, fill(en()["confirm_enc"], {path_text(boxes.folder_answer)}));
    }

    // A folder that another run holds, or that another program has locked, is refused with a box that names
    // it and says which; no file is touched and the window returns to idle.
    void folder_in_use_is_refused_data() {
        QTest::addColumn<bool>("by_a_run");
        QTest::newRow("another run holds the folder around") << true;
        QTest::newRow("another program's flock on the folder") << false;
    }
    // The chosen folder is "sub". In one row another run holds its parent, so the two overlap
    // without being the same folder; in the other, "sub" itself is locked.
    void folder_in_use_is_refused() {
        QFETCH(bool, by_a_run);
        QTemporaryDir dir;
        write_files(dir.path(), three);
        const QString inner = dir.path() + QStringLiteral("/sub");
        Prepared p(inner, key_a);
        std::optional<vorelin::FileList> held;
        // -1 marks the row without a lock of its own, and the scope guard below then has nothing
        // to close.
        const int locked =
            by_a_run ? -1 : ::open(QFile::encodeName(inner).constData(), O_RDONLY | O_DIRECTORY);
        if (by_a_run)
            held.emplace(vorelin::collect_files(to_path(dir.path())));  // another run's hold
        else
            QCOMPARE(flock(locked, LOCK_EX | LOCK_NB), 0);
        // Closing the descriptor gives up the flock. The lock belongs to this one opening of the
        // folder, so the run's own attempt conflicts with it although both are in the same
        // process.
        auto release = qScopeGuard([locked] {
            if (locked >= 0) ::close(locked);
        });
        Expected expected(p.start());
        // The refusal comes before any progress: one error box and the closing three.
        expected.box().closing(en());
        p.run(true, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        QCOMPARE(p.boxes.shown.at(1).kind, QStringLiteral("error"));
        const QString head =
            en()[by_a_run ? "folder_busy" : "folder_locked"].section(QStringLiteral("{0}"), 0, 0);
        QVERIFY2(p.boxes.shown.at(1).text.startsWith(head), qPrintable(p.boxes.shown.at(1).text));
        // The box names the folder that is actually held. That is the outer one when a run holds
        // it and the chosen one when it is locked directly.
        QVERIFY2(p.boxes.shown.at(1).text.endsWith(path_text(by_a_run ? dir.path() : inner)),
                 qPrintable(p.boxes.shown.at(1).text));
        Files after = read_files(dir.path());
        // Removes the entry from the map and not from the disk. What is left must equal the
        // fixture, so the refused run added and changed nothing.
        after.erase(QStringLiteral(".vorelin-lock"));  // the other run's, which still holds the folder
        QCOMPARE(after, three);
    }

    // A folder that is gone once the run starts (a drive pulled out after the folder was chosen) ends the
    // run with an error that names it, never with a "completed" over no files.
    void gone_folder_is_named_data() { add_directions(); }
    // The folder has to exist while it is chosen and vanish before the run begins, so it is
    // removed after Prepared is complete.
    void gone_folder_is_named() {
        QFETCH(bool, encrypt);
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/stick");
        write_files(folder, three);
        Prepared p(folder, key_a);
        QVERIFY(QDir(folder).removeRecursively());
        Expected expected(p.start());
        expected.box().closing(en());
        p.run(encrypt, expected.states.size());
        QVERIFY2(p.posts.snaps == expected.states, qPrintable(describe(p.posts.snaps)));
        const test::Shown& box = p.boxes.shown.at(1);
        QCOMPARE(box.kind, QStringLiteral("error"));
        QCOMPARE(box.title, en()["error"]);
        QCOMPARE(box.text, fill(en()["folder_gone"], {path_text(folder)}));
        // The failed run must not have created the folder again, for example by putting a lock
        // file in it.
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Without a thread to run on, the run says so with the system's reason, touches nothing, and the
    // window is idle again.
    void no_thread_for_the_run_data() {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("encrypt") << true;
        QTest::newRow("decrypt") << false;
    }
    void no_thread_for_the_run() {
        QFETCH(bool, encrypt);
        QTemporaryDir dir;
        write_files(dir.path(), three);
        Prepared p(dir.path(), key_a);
        // A shared switch, so it is set back right after the run and before the first comparison
        // that could leave the test early.
        PostGate::refuse_threads() = true;
        // No posts are expected. The error is shown directly by the call that failed to start the
        // thread, and that call also returns the window to idle.
        p.run(encrypt, 0);
        PostGate::refuse_threads() = false;
        QCOMPARE(p.boxes.shown.size(), std::size_t(2));  // the question, then the error
        QCOMPARE(p.boxes.shown[1].kind, QStringLiteral("error"));
        // EAGAIN is what the system reports when it cannot create a thread. The expected reason is
        // built from the same error code, so it matches whatever text the library gives it.
        const QString reason =
            QString::fromLocal8Bit(std::system_error(EAGAIN, std::generic_category()).what());
        QCOMPARE(p.boxes.shown[1].text, fill(en()[encrypt ? "enc_error" : "dec_error"], {reason}));
        QVERIFY(!p.w.app.running);
        QVERIFY(p.w.app.enc_btn->isEnabled());
        QVERIFY(p.w.app.dec_btn->isEnabled());
        QCOMPARE(read_files(dir.path()), three);
    }

    // A run's thread is scheduled after the window's, and so is every thread it starts (its workers), in
    // both directions: a run that keeps every processor busy must not keep the window waiting for one.
    void run_yields_to_the_window_data() { add_directions(); }
    void run_yields_to_the_window() {
        QFETCH(bool, encrypt);
        // Linux keeps the nice value per thread, so the thread's own id is passed in place of a
        // process id. A higher number means a lower priority.
        const auto niceness = [] {
            return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        };
        // 19 is the highest nice value. A run could not go below the window from there, and the
        // comparison would fail without a fault.
        if (niceness() >= 19) QSKIP("the tests run at the lowest priority already");
        QTemporaryDir dir;
        write_files(dir.path(), encrypt ? three : encrypted(three, key_a));
        Prepared p(dir.path(), key_a);
        int run = 0, started = 0;
        // Calls the run's body directly in a thread of the test's own, because the nice value can
        // be read only while that thread still lives.
        std::thread worker([&] {
            const QString en_code = QStringLiteral("en");
            encrypt ? p.w.app._do_encrypt(en_code, key_a, dir.path())
                    : p.w.app._do_decrypt(en_code, key_a, dir.path());
            run = niceness();
            // A new thread inherits the nice value of the one that starts it, so this one shows
            // what a worker started by the run would get.
            std::thread([&] { started = niceness(); }).join();
        });
        // The window's thread is blocked here and handles no posts, so the run has to finish
        // without waiting for the window. Its posts are collected further down.
        worker.join();
        QVERIFY2(run > niceness(), qPrintable(QStringLiteral("run %1, window %2").arg(run).arg(niceness())));
        QCOMPARE(started, run);
        // Three files give 12 posts, as in any full run. Waiting for them here keeps the app alive
        // until the last one has been handled.
        QTRY_COMPARE_WITH_TIMEOUT(p.posts.snaps.size(), std::size_t(2 * 3 + 2 + 1 + 3), 30000);
        QCOMPARE(read_files(dir.path()).size(), three.size());
    }

    // Encrypting again after a run that was cut short finishes the job and says how many were done before.
    void repeated_encryption_says_so() {
        // Two files are already tokens of this key and one is plain, the state an interrupted
        // encryption leaves.
        QTemporaryDir dir;
        Files before = encrypted(three, key_a);
        before[QStringLiteral("sub/deeper/c")] = "not yet";
        write_files(dir.path(), before);
        Prepared p(dir.path(), key_a);
        p.run(true, 2 * 3 + 2 + 1 + 3);
        const test::Shown& box = p.boxes.shown.at(1);
        QCOMPARE(box.kind, QStringLiteral("information"));
        // One file newly encrypted and two found already done, joined by a blank line in a single
        // box.
        QCOMPARE(box.text, fill(en()["enc_done"], {QStringLiteral("1")}) + QStringLiteral("\n\n") +
                               fill(en()["enc_repeated"], {QStringLiteral("2")}));
        const Files after = read_files(dir.path());
        // One decryption must give the plain content back. If the run had encrypted the finished
        // tokens again, the result for the other two below would be a token instead.
        QCOMPARE(decrypted(after.at(QStringLiteral("sub/deeper/c")), key_a), QByteArray("not yet"));
        for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("sub/b.bin")})
            QCOMPARE(decrypted(after.at(name), key_a), three.at(name));
    }

    // A drive mounted inside the folder is not entered; the closing box names it.
    void mount_inside_is_named() {
        QTemporaryDir dir, other;
        write_files(dir.path(), {{QStringLiteral("own"), "own file"}});
        write_files(other.path(), {{QStringLiteral("theirs"), "not ours"}});
        const QString mount_point = dir.path() + QStringLiteral("/drive");
        QVERIFY(QDir().mkpath(mount_point));
        // Mounting needs privileges that a test run often lacks, hence the skip. Both folders
        // usually lie on the same file system, so a walk that looked only at device numbers could
        // miss this bind mount.
        if (::mount(QFile::encodeName(other.path()).constData(), QFile::encodeName(mount_point).constData(),
                    nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot bind-mount here: ") +
                             QString::fromLocal8Bit(strerror(errno))));
        // Runs before the temporary folders are removed, as it is declared after them. Otherwise
        // clearing dir would go through the mount point into the other folder. MNT_DETACH lets it
        // succeed even if something still has the mount open.
        auto unmount =
            qScopeGuard([&] { ::umount2(QFile::encodeName(mount_point).constData(), MNT_DETACH); });
        Prepared p(dir.path(), key_a);
        // One file in all, since the one behind the mount is not counted: 4 progress posts, one
        // box and the closing three, 8.
        p.run(true, 2 * 1 + 2 + 1 + 3);
        const test::Shown& box = p.boxes.shown.at(1);
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(box.text, fill(en()["enc_done"], {QStringLiteral("1")}) + QStringLiteral("\n\n") +
                               fill(en()["other_fs"], {QStringLiteral("1"), path_text(mount_point)}));
        QCOMPARE(read_files(other.path()).at(QStringLiteral("theirs")), QByteArray("not ours"));
    }

    // The real chooser, in a program with an empty home: it opens there, and after a choice nothing on disk
    // names the folder.
    void chooser_leaves_no_trace() {
        // Uses a process of its own, because HOME has to be in place from its start and settings
        // may be written as late as its end.
        QTemporaryDir home, scratch;
        // The unusual name makes a match in the search below certain to come from this choice.
        const QString folder = scratch.path() + QStringLiteral("/chosen-b1e9c7d2");
        QVERIFY(QDir().mkpath(folder));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These variables take precedence over HOME. Left in place, they would send settings and
        // caches to the real user's folders, outside the home that is searched.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home.path());
        // Makes main in the child take the chooser branch instead of running the tests.
        env.insert(QStringLiteral("VORELIN_TEST_CHOOSE"), folder);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        const QStringList out =
            QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
        QCOMPARE(child.exitCode(), 0);
        // One line for where the chooser opened and one for what was chosen. Further output would
        // mean that the child did something else.
        QCOMPARE(out.size(), 2);
        // At the home folder, not the program's own, which the guard refuses.
        QCOMPARE(out[0], QStringLiteral("opened at ") + QDir(home.path()).canonicalPath());
        QCOMPARE(QDir::cleanPath(out[1]), folder);  // the choice was made
        QStringList traces;
        // Settings and caches usually sit in dot folders, so hidden entries are listed as well.
        QDirIterator it(home.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            // An entry is a trace by its name or by its content. QtProject is where Qt keeps the
            // file dialog's history, and recently-used is the desktop's list. Folders cannot be
            // opened as files, so they are judged by name.
            const bool names_it = path.contains(QStringLiteral("QtProject")) ||
                                  path.contains(QStringLiteral("recently-used")) ||
                                  (f.open(QIODevice::ReadOnly) && f.readAll().contains("chosen-b1e9c7d2"));
            if (names_it) traces << path;
        }
        QVERIFY2(traces.isEmpty(), qPrintable(traces.join(QLatin1Char('\n'))));
    }

    // Closing the window mid-run ends the program at the worker's next safe point: no box, no partial file,
    // no temporary. Runs the real start-up and shutdown in a child process.
    void closing_during_a_run() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Files plain;
        // Four files of 32 MiB, 128 MiB in total, keep the run busy long enough for the window to
        // close in the middle of it.
        for (int i = 0; i < 4; ++i) {
            QByteArray content(32 << 20, '\0');
            // Writes one letter per 4096 bytes, 8192 in each file. That is quick to make and still
            // gives the four files different contents, so a mix-up between them would be noticed.
            for (qsizetype j = 0; j < content.size(); j += 4096) content[j] = static_cast<char>('a' + i);
            plain[QStringLiteral("big%1").arg(i)] = content;
        }
        write_files(dir.path(), plain);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VORELIN_TEST_CLOSE_DURING_RUN"), dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        qInfo().noquote() << out.trimmed();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);  // the worker reached its safe point in time
        // The child prints this line after its window and app are destroyed, so it proves that the
        // shutdown went through to the end.
        QVERIFY2(out.contains(QLatin1String("closed")), qPrintable(out));
        // The child prints BOX for a shown box other than the question, so neither a completion
        // nor an error may appear once the window has been closed.
        QVERIFY2(!out.contains(QLatin1String("BOX")), qPrintable(out));

        const Files after = read_files(dir.path());
        QCOMPARE(after.size(), plain.size());  // no temporary left beside them
        int done = 0;
        for (const auto& [name, content] : plain) {
            const QByteArray& now = after.at(name);
            // Each file must be either untouched or a full token of its old content. A
            // half-written file would match neither and fail at the decryption.
            if (now == content) continue;
            QCOMPARE(decrypted(now, key_a), content);  // otherwise a complete token of it
            ++done;
        }
        // At least one of the four files must still be plain. If none were, the run would have
        // been over before the close and the test would have shown nothing.
        QVERIFY2(done < static_cast<int>(plain.size()), "the run ended before the window closed");
    }
};

// The child of closing_during_a_run: main's own sequence, with a run started and the window closed at once.
static int close_during_run(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    // Declared outside the block below so that it can still be read after the window and the app
    // are gone.
    QElapsedTimer since_close;
    {
        test::ScriptedDialogs boxes;
        boxes.answer_yes = true;
        boxes.folder_answer = folder;
        // Runs in the child, where printing is the way to report. The output is flushed each time
        // so that the lines survive even an abrupt end.
        boxes.on_shown = [](const test::Shown& s) {
            if (s.kind != QLatin1String("question")) std::printf("BOX %s\n", qPrintable(s.text));
            std::fflush(stdout);
        };
        QMainWindow window;
        VorelinApp vorelin_app(&window);
        window.show();
        // The hook refers to locals of this block, so it is cleared after the event loop ends and
        // before they are destroyed.
        PostGate::after_each_post() = [&] {
            // Closes at the first progress text, when the worker is certainly running. The window
            // is still in its starting language, hence the Arabic word. The timer's validity
            // doubles as a flag that the close has already happened.
            if (!since_close.isValid() &&
                vorelin_app.status_label->text().startsWith(QStringLiteral("جاري"))) {
                since_close.start();
                window.close();
            }
        };
        // Delays the start until the event loop is turning, as it would be when a user presses the
        // button.
        QTimer::singleShot(0, [&] {
            vorelin_app._choose_folder();
            vorelin_app.key_var.set(key_a);
            vorelin_app._encrypt_folder();
        });
        // Returns once the last window is closed. The end of the block then destroys the app and
        // the window while the worker may still be busy.
        app.exec();
        PostGate::after_each_post() = nullptr;
    }
    // Measured after the block, so the time includes the shutdown of the app. -1 means that the
    // window was not closed by the hook.
    std::printf("closed; the worker stopped %lld ms after the close\n",
                static_cast<long long>(since_close.isValid() ? since_close.elapsed() : -1));
    return 0;
}

// The child of chooser_leaves_no_trace: the real chooser, answered by a timer, then a normal end.
static int choose_with_the_real_chooser(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    // The chooser blocks the call below until it is answered, but its own event loop still serves
    // timers, so the answer comes from here.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The chooser is not up yet; the timer tries again after 20 ms.
        if (chooser == nullptr) return;
        // Stopped first, so that a second tick cannot answer while the chooser is closing.
        answer.stop();
        // Printed before the folder is changed, since the parent checks where the chooser opened
        // by itself.
        std::printf("opened at %s\n", qPrintable(chooser->directory().absolutePath()));
        chooser->setDirectory(QFileInfo(folder).path());
        chooser->selectFile(QFileInfo(folder).fileName());
        // accept is protected in QFileDialog, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(chooser, "accept");
    });
    answer.start(20);
    const QString chosen = Dialogs::standard().choose_folder(nullptr);
    std::printf("%s\n", qPrintable(chosen));
    return 0;
}

// The program plays three parts: the tests, and the two children that the tests start from this
// same executable. An environment variable selects the child, and this is decided before a
// QApplication exists because each part creates its own and a process may hold only one.
int main(int argc, char** argv) {
    const QByteArray folder = qgetenv("VORELIN_TEST_CLOSE_DURING_RUN");
    if (!folder.isEmpty()) return close_during_run(argc, argv, QString::fromLocal8Bit(folder));
    const QByteArray choose = qgetenv("VORELIN_TEST_CHOOSE");
    if (!choose.isEmpty()) return choose_with_the_real_chooser(argc, argv, QString::fromLocal8Bit(choose));
    QApplication app(argc, argv);
    FolderRunsTest tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}

#include "test_folder_runs.moc"
