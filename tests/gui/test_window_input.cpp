// Input the window takes besides clicks and keys, and what it tells the user back: a folder dropped on it,
// the focus mark and where the focus goes after a run, and what assistive technology hears of a run.
#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <map>

#include "app/lang.h"
#include "app/window_widgets.h"
#include "support.h"

// Qt delivers accessibility events only while a platform bridge is active, and the offscreen platform has
// none: the test turns Qt's own switch on through its platform interface.
#if __has_include(<qpa/qplatformaccessibility.h>)
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#define VORELIN_ACCESSIBILITY_SWITCH 1
#endif

namespace {

const QString key_a = QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");

[[nodiscard]] bool show_active(test::Window& w) {
    w.main.show();
    w.main.activateWindow();
    return QTest::qWaitForWindowActive(&w.main);
}

// Drags `data` over `target` and drops it there, as a drag from a file manager arrives. True when the
// drag was accepted.
bool drag_and_drop(QWidget* target, const QMimeData& data) {
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    const bool accepted = enter.isAccepted() && move.isAccepted();
    if (accepted) {
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
    } else {
        // A refused drag is never dropped; the window must still change nothing if it were.
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
    }
    return accepted;
}

bool dark(QColor c) {
    return c.lightness() < 80;
}

// The longest run of pixels alternating between dark and `face` along a row (or a column) of `image`.
int longest_dotted_run(const QImage& image, bool rows, QColor face) {
    int best = 0;
    const int lines = rows ? image.height() : image.width();
    const int length = rows ? image.width() : image.height();
    for (int line = 0; line < lines; ++line) {
        int run = 0;
        for (int i = 1; i < length; ++i) {
            const QColor a = rows ? image.pixelColor(i - 1, line) : image.pixelColor(line, i - 1);
            const QColor b = rows ? image.pixelColor(i, line) : image.pixelColor(line, i);
            const bool alternate = (dark(a) && b == face) || (a == face && dark(b));
            run = alternate ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

}  // namespace

class WindowInputTest : public QObject {
    Q_OBJECT

private slots:
    void drop_data() {
        QTest::addColumn<QStringList>("items");  // "dir", "dir2", "file", "remote", "dir/" (trailing slash)
        QTest::addColumn<QString>("target");     // the widget the drop lands on
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("one folder") << QStringList{"dir"} << "root" << false << true;
        QTest::newRow("one folder, trailing slash") << QStringList{"dir/"} << "root" << false << true;
        QTest::newRow("one folder on the key field") << QStringList{"dir"} << "key_entry" << false << true;
        QTest::newRow("a file") << QStringList{"file"} << "root" << false << false;
        QTest::newRow("a file on the key field") << QStringList{"file"} << "key_entry" << false << false;
        QTest::newRow("two folders") << QStringList{"dir", "dir2"} << "root" << false << false;
        QTest::newRow("a folder and a file") << QStringList{"dir", "file"} << "root" << false << false;
        QTest::newRow("not on this machine") << QStringList{"remote"} << "root" << false << false;
        QTest::newRow("one folder during a run") << QStringList{"dir"} << "root" << true << false;
    }

    // A dropped folder is chosen exactly as the chooser chooses it; anything else changes nothing.
    void drop() {
        QFETCH(QStringList, items);
        QFETCH(QString, target);
        QFETCH(bool, running);
        QFETCH(bool, chosen);
        QTemporaryDir scratch;
        const QString dir = scratch.path() + QStringLiteral("/مجلد");
        const QString dir2 = scratch.path() + QStringLiteral("/other");
        const QString file = scratch.path() + QStringLiteral("/file.txt");
        QVERIFY(QDir().mkpath(dir) && QDir().mkpath(dir2));
        test::write_file(file, "x");
        QList<QUrl> urls;
        for (const QString& item : items) {
            if (item == QLatin1String("dir")) urls << QUrl::fromLocalFile(dir);
            if (item == QLatin1String("dir/")) urls << QUrl::fromLocalFile(dir + QLatin1Char('/'));
            if (item == QLatin1String("dir2")) urls << QUrl::fromLocalFile(dir2);
            if (item == QLatin1String("file")) urls << QUrl::fromLocalFile(file);
            if (item == QLatin1String("remote")) urls << QUrl(QStringLiteral("https://example.org/folder/"));
        }
        QMimeData data;
        data.setUrls(urls);

        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._toggle_lang();
        const QString key_before = w.app.key_var.get();
        if (running) w.app._set_running(true);
        QWidget* on = target == QLatin1String("root") ? static_cast<QWidget*>(&w.main) : w.app.key_entry;
        QCOMPARE(drag_and_drop(on, data), chosen);
        QCOMPARE(w.app.key_var.get(), key_before);
        QVERIFY(boxes.shown.empty());
        if (!chosen) {
            QVERIFY(!w.app.selected_folder);
            QCOMPARE(w.app.folder_label->text(), LANG.at(QStringLiteral("en"))["no_folder"]);
            w.app._set_running(false);
            return;
        }
        // The same as the chooser giving the folder.
        test::Window chooser;
        chooser.app._toggle_lang();
        boxes.folder_answer = dir;
        chooser.app._choose_folder();
        QCOMPARE(w.app.selected_folder.value(), dir);
        QCOMPARE(w.app.folder_label->text(), chooser.app.folder_label->text());
    }

    void focus_mark_is_the_dotted_rectangle_data() {
        QTest::addColumn<QString>("button");
        for (const char* name :
             {"lang_btn", "gen_key_btn", "copy_key_btn", "choose_btn", "enc_btn", "dec_btn"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }

    // Windows 95 marks the focused button with a rectangle of alternate dots inside its border.
    void focus_mark_is_the_dotted_rectangle() {
        QFETCH(QString, button);
        test::Window w;
        QVERIFY(show_active(w));
        auto* target = w.main.findChild<QPushButton*>(button);
        QVERIFY(target);
        const QColor face = target->grab().toImage().pixelColor(target->width() / 2, 4);
        w.app.key_entry->setFocus(Qt::TabFocusReason);
        const QImage plain = target->grab().toImage();
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(target->hasFocus());
        const QImage focused = target->grab().toImage();
        QVERIFY(longest_dotted_run(plain, true, face) < 8);
        QVERIFY2(longest_dotted_run(focused, true, face) >= target->width() / 2,
                 qPrintable(QString::number(longest_dotted_run(focused, true, face))));
        QVERIFY(longest_dotted_run(focused, false, face) >= target->height() / 3);
    }

    void focus_returns_to_the_button_that_started_the_run_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("real_box");
        QTest::newRow("enc_btn, scripted boxes") << QStringLiteral("enc_btn") << false;
        QTest::newRow("dec_btn, scripted boxes") << QStringLiteral("dec_btn") << false;
        QTest::newRow("enc_btn, real completion box") << QStringLiteral("enc_btn") << true;
    }

    void focus_returns_to_the_button_that_started_the_run() {
        QFETCH(QString, button);
        QFETCH(bool, real_box);
        QTemporaryDir dir;
        test::write_file(dir.path() + QStringLiteral("/a"), "alpha");
        test::ScriptedDialogs boxes;
        QTimer closer;
        if (real_box) {
            const Dialogs standard = Dialogs::standard();
            dialogs().information = standard.information;
            dialogs().warning = standard.warning;
            closer.setInterval(100);
            QObject::connect(&closer, &QTimer::timeout, [] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
            });
            closer.start();
        }
        test::Window w;
        QVERIFY(show_active(w));
        boxes.folder_answer = dir.path();
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        auto* start = w.main.findChild<QPushButton*>(button);
        start->setFocus(Qt::TabFocusReason);
        QTest::keyClick(start, Qt::Key_Space);
        QVERIFY(w.app.running);
        QTRY_VERIFY_WITH_TIMEOUT(!w.app.running && QApplication::activeModalWidget() == nullptr, 20000);
        // The window gets back the focus it had when the box opened (the window manager activates it).
        QCOMPARE(w.main.focusWidget(), static_cast<QWidget*>(start));
        w.main.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.main));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(start));
    }

    // A run of 1,000 files: the bar and the status line are exact, but a screen reader hears of them only a
    // few times a second.
    void run_speaks_quietly_to_assistive_technology() {
        QTemporaryDir dir;
        for (int i = 0; i < 1000; ++i) test::write_file(dir.path() + QStringLiteral("/f%1").arg(i), "x");
        test::ScriptedDialogs boxes;
        test::Window w;
        w.main.show();  // a screen reader follows what is on the screen
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        w.app._toggle_lang();
        boxes.folder_answer = dir.path();
        w.app._choose_folder();
        w.app.key_var.set(key_a);

        static std::map<QString, int>* counts = nullptr;
        std::map<QString, int> seen;
        counts = &seen;
#ifdef VORELIN_ACCESSIBILITY_SWITCH
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
#else
        QSKIP("needs Qt's private platform headers (qt6-base-private-dev) to turn accessibility on");
#endif
        QVERIFY(QAccessible::isActive());
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (counts && event->object()) ++(*counts)[event->object()->objectName()];
        });
        QStringList statuses;
        QList<int> values;
        QObject::connect(w.app.progress_bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
        QElapsedTimer clock;
        clock.start();
        w.app._encrypt_folder();
        QTRY_VERIFY_WITH_TIMEOUT(!w.app.running, 60000);
        const double seconds = double(clock.elapsed()) / 1000.0;
        QTest::qWait(600);  // the last word of each widget comes at most a pacing step late
        QAccessible::installUpdateHandler(nullptr);
        counts = nullptr;

        // "A few times a second", with a start allowance.
        const int allowed = 4 + int(5.0 * (seconds + 0.6));
        for (const char* name : {"status_label", "progress_bar"}) {
            const int n = seen[QString::fromLatin1(name)];
            QVERIFY2(n >= 1 && n <= allowed,
                     qPrintable(QStringLiteral("%1: %2 events in %3 s").arg(name).arg(n).arg(seconds)));
        }
        // Screen and screen reader end on the same, exact state.
        QCOMPARE(boxes.shown.back().text, fill(LANG.at(QStringLiteral("en"))["enc_done"], {"1000"}));
        QCOMPARE(w.app.status_label->text(), LANG.at(QStringLiteral("en"))["ready"]);
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(w.app.status_label);
        QCOMPARE(status->text(QAccessible::Name), w.app.status_label->text());
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w.app.progress_bar);
        QCOMPARE(bar->valueInterface()->currentValue().toInt(), 0);
    }

    // The bar is drawn at every step of a run, whatever assistive technology is told.
    void bar_draws_every_step() {
        test::Window w;
        w.main.resize(540, 520);
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        QProgressBar* bar = w.app.progress_bar;
        auto filled = [&] {
            const QImage image = bar->grab().toImage();
            int navy = 0;
            for (int x = 0; x < image.width(); ++x)
                navy += image.pixelColor(x, image.height() / 2) == QColor(0, 0, 128);
            return navy;
        };
        int last = filled();
        QCOMPARE(last, 0);
        for (double percent : {10.0, 20.0, 30.0, 100.0}) {
            w.app.progress_var.set(percent);
            const int now = filled();
            QVERIFY2(now > last,
                     qPrintable(QStringLiteral("%1 %: %2 <= %3").arg(percent).arg(now).arg(last)));
            last = now;
        }
        QVERIFY(last >= bar->width() - 8);
    }

    void panels_and_locale_follow_the_language_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("language");
        QTest::newRow("start") << 0 << QStringLiteral("ar") << int(QLocale::Arabic);
        QTest::newRow("one switch") << 1 << QStringLiteral("en") << int(QLocale::English);
        QTest::newRow("two switches") << 2 << QStringLiteral("ar") << int(QLocale::Arabic);
    }

    // The group panels are named by their captions, and the application's locale is the window's language,
    // so a screen reader names each group and speaks with the right voice.
    void panels_and_locale_follow_the_language() {
        QFETCH(int, presses);
        QFETCH(QString, code);
        QFETCH(int, language);
        test::Window w;
        for (int i = 0; i < presses; ++i) w.app.lang_btn->click();
        const LangTable& t = LANG.at(code);
        for (const auto& [panel, caption] : {std::pair{"key_panel", "key_frame"},
                                             {"folder_panel", "folder_frame"},
                                             {"status_panel", "status"}}) {
            auto* frame = w.main.findChild<QFrame*>(QLatin1String(panel));
            QVERIFY(frame);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(frame);
            QVERIFY(face);
            QCOMPARE(face->text(QAccessible::Name), t[caption]);
        }
        QCOMPARE(int(QLocale().language()), language);
        QCOMPARE(int(w.main.locale().language()), language);
    }
};

QTEST_MAIN(WindowInputTest)
#include "test_window_input.moc"
