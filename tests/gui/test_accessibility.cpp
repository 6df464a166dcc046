// Keyboard and screen readers: the Tab order, buttons pressed from the keyboard, message boxes answered with
// Enter and Escape, and the accessible names in the current language.
#include <QAccessible>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "app/lang.h"
#include "app/path_text.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"
#include "support.h"

namespace {

const LangTable& table(const char* code) {
    return LANG.at(QLatin1String(code));
}

// What a screen reader is told about the widget.
QString accessible_text(QWidget* widget, QAccessible::Text kind) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(kind) : QStringLiteral("<no accessible interface>");
}

[[nodiscard]] bool show_active(test::Window& w) {
    w.main.show();
    w.main.activateWindow();
    return QTest::qWaitForWindowActive(&w.main);
}

QString focus_name() {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("<none>");
}

// Presses `key` on whatever has the focus, `steps` times, and names where the focus went after each.
QStringList walk_focus(int steps, Qt::Key key) {
    QStringList names;
    for (int i = 0; i < steps; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) break;
        QTest::keyClick(focus, key);
        names << focus_name();
    }
    return names;
}

// The controls whose accessible name is a fixed text of the language table.
const std::vector<std::pair<const char*, const char*>> named_controls = {
    {"lang_btn", "lang_btn"},     {"key_entry", "key_frame"},     {"gen_key_btn", "gen_key"},
    {"copy_key_btn", "copy_key"}, {"paste_key_btn", "paste_key"}, {"choose_btn", "choose_folder"},
    {"enc_btn", "enc_btn"},       {"dec_btn", "dec_btn"},         {"progress_bar", "status"},
};

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    // Qt gives the first focus to the first Tab stop: it must be the language button, since the key field
    // would lose its placeholder to that focus-in before it was ever seen.
    void first_focus_and_tabbing_through_the_key_field() {
        test::Window w;
        QVERIFY(show_active(w));
        QCOMPARE(focus_name(), QStringLiteral("lang_btn"));
        const QString placeholder = table("ar")["key_placeholder"];
        QCOMPARE(w.app.key_var.get(), placeholder);

        QCOMPARE(walk_focus(1, Qt::Key_Tab), QStringList{QStringLiteral("key_entry")});
        QCOMPARE(w.app.key_var.get(), QString());
        QCOMPARE(test::key_colour(w.app), QStringLiteral("#000000"));
        QCOMPARE(walk_focus(1, Qt::Key_Tab), QStringList{QStringLiteral("gen_key_btn")});
        QCOMPARE(w.app.key_var.get(), placeholder);
        QCOMPARE(test::key_colour(w.app), QStringLiteral("#808080"));
    }

    void tab_order_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("key");
        QTest::addColumn<QStringList>("expected");  // focus after each press, from lang_btn
        const QStringList forward{"key_entry",  "gen_key_btn", "copy_key_btn", "paste_key_btn",
                                  "choose_btn", "enc_btn",     "dec_btn",      "lang_btn"};
        QStringList backward = forward;
        std::reverse(backward.begin(), backward.end() - 1);
        QTest::newRow("Tab") << false << int(Qt::Key_Tab) << forward;
        QTest::newRow("Shift+Tab") << false << int(Qt::Key_Backtab) << backward;
        // The buttons a run disables drop out of the walk.
        QTest::newRow("Tab during a run")
            << true << int(Qt::Key_Tab)
            << QStringList{"key_entry", "copy_key_btn", "paste_key_btn", "lang_btn"};
    }

    void tab_order() {
        QFETCH(bool, running);
        QFETCH(int, key);
        QFETCH(QStringList, expected);
        test::Window w;
        QVERIFY(show_active(w));
        if (running) w.app._set_running(true);
        w.app.lang_btn->setFocus(Qt::TabFocusReason);
        QCOMPARE(walk_focus(int(expected.size()), Qt::Key(key)), expected);
        w.app._set_running(false);
    }

    void keys_press_a_focused_button_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        for (const char* name : {"lang_btn", "gen_key_btn", "copy_key_btn", "paste_key_btn", "choose_btn",
                                 "enc_btn", "dec_btn"}) {
            QTest::addRow("%s, Return", name) << QString::fromLatin1(name) << int(Qt::Key_Return);
        }
        QTest::newRow("enc_btn, keypad Enter") << QStringLiteral("enc_btn") << int(Qt::Key_Enter);
        QTest::newRow("lang_btn, Space") << QStringLiteral("lang_btn") << int(Qt::Key_Space);
        QTest::newRow("dec_btn, Space") << QStringLiteral("dec_btn") << int(Qt::Key_Space);
    }

    void keys_press_a_focused_button() {
        QFETCH(QString, button);
        QFETCH(int, key);
        test::ScriptedDialogs boxes;
        test::Window w;
        QVERIFY(show_active(w));
        auto* target = w.main.findChild<QPushButton*>(button);
        QVERIFY(target);
        QSignalSpy clicked(target, &QPushButton::clicked);
        target->setFocus(Qt::TabFocusReason);
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(clicked.count(), 1);
        if (button == QLatin1String("lang_btn")) QCOMPARE(w.app.lang, QStringLiteral("en"));
        if (button == QLatin1String("enc_btn") || button == QLatin1String("dec_btn")) {
            QCOMPARE(boxes.shown.size(), std::size_t(1));  // the pre-run check: no folder yet
            QCOMPARE(boxes.shown[0].text, table("ar")["select_folder"]);
        }
        // Another key does not press it.
        QTest::keyClick(target, Qt::Key_A);
        QCOMPARE(clicked.count(), 1);
    }

    // The window has no default button: Enter in the key field, also right after a button had the focus,
    // presses nothing.
    void enter_in_the_key_field_presses_nothing() {
        test::ScriptedDialogs boxes;
        test::Window w;
        QVERIFY(show_active(w));
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (QPushButton* b : w.main.findChildren<QPushButton*>()) {
            spies.push_back(std::make_unique<QSignalSpy>(b, &QPushButton::clicked));
        }
        QCOMPARE(spies.size(), std::size_t(7));
        w.app.dec_btn->setFocus(Qt::TabFocusReason);
        QCOMPARE(walk_focus(2, Qt::Key_Tab), (QStringList{"lang_btn", "key_entry"}));
        QTest::keyClicks(w.app.key_entry, QStringLiteral("k"));
        QTest::keyClick(w.app.key_entry, Qt::Key_Return);
        QTest::keyClick(w.app.key_entry, Qt::Key_Enter);
        for (const auto& spy : spies) QCOMPARE(spy->count(), 0);
        QVERIFY(boxes.shown.empty());
        QCOMPARE(w.app.key_var.get(), QStringLiteral("k"));
    }

    // The real QMessageBox forms, found as the active modal widget and answered from the keyboard.
    void message_boxes_answer_keys_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("focus_yes");  // the user moved the focus to Yes first
        QTest::addColumn<bool>("yes");
        for (const char* kind : {"information", "warning", "error"}) {
            QTest::addRow("%s, Return", kind) << kind << int(Qt::Key_Return) << false << false;
            QTest::addRow("%s, Escape", kind) << kind << int(Qt::Key_Escape) << false << false;
        }
        QTest::newRow("information, keypad Enter") << "information" << int(Qt::Key_Enter) << false << false;
        // Enter and Escape both answer no: yes is never the answer to a key pressed once too often.
        QTest::newRow("question, Return") << "question" << int(Qt::Key_Return) << false << false;
        QTest::newRow("question, keypad Enter") << "question" << int(Qt::Key_Enter) << false << false;
        QTest::newRow("question, Escape") << "question" << int(Qt::Key_Escape) << false << false;
        QTest::newRow("question, Yes focused, Return") << "question" << int(Qt::Key_Return) << true << true;
        QTest::newRow("question, Yes focused, Space") << "question" << int(Qt::Key_Space) << true << true;
        QTest::newRow("question, Yes focused, Escape") << "question" << int(Qt::Key_Escape) << true << false;
    }

    void message_boxes_answer_keys() {
        QFETCH(QString, kind);
        QFETCH(int, key);
        QFETCH(bool, focus_yes);
        QFETCH(bool, yes);
        test::Window w;
        QVERIFY(show_active(w));
        const Dialogs standard = Dialogs::standard();
        bool found = false;
        bool focus_in_box = false;
        bool left_open = false;
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            found = true;
            if (focus_yes) box->button(QMessageBox::Yes)->setFocus(Qt::TabFocusReason);
            // The key goes where a real key would: to the box's focused button.
            QWidget* target = QApplication::focusWidget();
            focus_in_box = target && target->window() == box;
            QTest::keyClick(focus_in_box ? target : box, Qt::Key(key));
            // A box the key did not close is closed here, so that the test goes on and fails.
            QTimer::singleShot(500, box, [box, &left_open] {
                left_open = true;
                box->done(0);
            });
        });
        bool said_yes = false;
        const QString title = QStringLiteral("Vorelin");
        const QString text = QStringLiteral("text");
        if (kind == QLatin1String("question")) said_yes = standard.ask_yes_no(&w.main, title, text);
        if (kind == QLatin1String("information")) standard.information(&w.main, title, text);
        if (kind == QLatin1String("warning")) standard.warning(&w.main, title, text);
        if (kind == QLatin1String("error")) standard.error(&w.main, title, text);
        QVERIFY(found);
        QVERIFY(focus_in_box);
        QVERIFY2(!left_open, "the key did not close the box");
        QCOMPARE(said_yes, yes);
    }

    void names_in_the_current_language_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<QString>("code");
        QTest::newRow("start") << 0 << QStringLiteral("ar");
        QTest::newRow("one switch") << 1 << QStringLiteral("en");
        QTest::newRow("two switches") << 2 << QStringLiteral("ar");
    }

    void names_in_the_current_language() {
        QFETCH(int, presses);
        QFETCH(QString, code);
        test::Window w;
        for (int i = 0; i < presses; ++i) w.app.lang_btn->click();
        const LangTable& t = LANG.at(code);
        for (const auto& [name, key] : named_controls) {
            auto* widget = w.main.findChild<QWidget*>(QLatin1String(name));
            QVERIFY2(widget, name);
            QCOMPARE(widget->accessibleName(), t[key]);
            QCOMPARE(accessible_text(widget, QAccessible::Name), t[key]);
        }
        // The two lines are named by what they show and described by their panel's caption.
        QCOMPARE(accessible_text(w.app.folder_label, QAccessible::Name), t["no_folder"]);
        QCOMPARE(accessible_text(w.app.folder_label, QAccessible::Description), t["folder_frame"]);
        QCOMPARE(accessible_text(w.app.status_label, QAccessible::Name), t["ready"]);
        QCOMPARE(accessible_text(w.app.status_label, QAccessible::Description), t["status"]);
    }

    void lines_are_named_by_their_text() {
        test::ScriptedDialogs boxes;
        test::Window w;
        boxes.folder_answer = QStringLiteral("/tmp/folder");
        w.app._choose_folder();
        w.app._set_key(QStringLiteral("k"));
        w.app._copy_key();
        QCOMPARE(accessible_text(w.app.folder_label, QAccessible::Name),
                 fill(table("ar")["folder_selected"], {path_text(QStringLiteral("/tmp/folder"))}));
        QCOMPARE(accessible_text(w.app.status_label, QAccessible::Name), table("ar")["key_copied"]);
        w.app._toggle_lang();
        // The chosen folder's line keeps its text, and its name with it.
        QCOMPARE(accessible_text(w.app.folder_label, QAccessible::Name),
                 fill(table("ar")["folder_selected"], {path_text(QStringLiteral("/tmp/folder"))}));
        QCOMPARE(accessible_text(w.app.status_label, QAccessible::Name), table("en")["ready"]);
    }

    // The key is a secret: neither the name nor the description of the field may carry it.
    void key_stays_out_of_the_names_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("generated") << QStringLiteral("generated");
        QTest::newRow("pasted") << QStringLiteral("pasted");
        QTest::newRow("typed") << QStringLiteral("typed");
    }

    void key_stays_out_of_the_names() {
        QFETCH(QString, how);
        test::ScriptedDialogs boxes;
        test::Window w;
        QVERIFY(show_active(w));
        const QString key = QString::fromStdString(vorelin::Fernet::generate_key());
        if (how == QLatin1String("generated")) w.app._set_key(key);
        if (how == QLatin1String("pasted")) {
            QGuiApplication::clipboard()->setText(key);
            w.app._paste_key();
        }
        if (how == QLatin1String("typed")) {
            w.app.key_entry->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(w.app.key_entry, key);
        }
        QCOMPARE(w.app.key_var.get(), key);
        for (const char* code : {"ar", "en", "ar"}) {
            QCOMPARE(w.app.lang, QLatin1String(code));
            QCOMPARE(accessible_text(w.app.key_entry, QAccessible::Name), table(code)["key_frame"]);
            for (const QString& said :
                 {w.app.key_entry->accessibleName(), w.app.key_entry->accessibleDescription(),
                  accessible_text(w.app.key_entry, QAccessible::Name),
                  accessible_text(w.app.key_entry, QAccessible::Description)}) {
                QVERIFY2(!said.contains(key), qPrintable(said));
            }
            w.app._toggle_lang();
        }
    }
};

QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
