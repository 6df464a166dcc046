// The language tables, applying and switching them, the key field's placeholder states, the About box.
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <set>

#include "app/lang.h"
#include "app/path_text.h"
#include "app/window_widgets.h"
#include "support.h"

namespace {

// Checks the language tables against each other, then takes windows through language switches,
// focus changes and key commands and compares the texts and colours that result. A window starts
// in Arabic and each switch flips it. Some tests let test::ScriptedDialogs record the boxes;
// others open the real ones, which block in their own event loop, so a timer started beforehand
// reads and closes the box from inside. Widget state is new with each test::Window, but the
// language given to set_box_language outlives the call, so the test that sets it puts Arabic back.
const QString grey = QStringLiteral("#808080");
const QString black = QStringLiteral("#000000");

// Returns a set, so order and repeats do not count: "({0}/{1})" and "{1} {0} {1}" give the same
// result, which leaves a translation free to reorder its values. Only single digits match, so
// "{10}" is not found.
std::set<QString> placeholders(const QString& text) {
    std::set<QString> found;
    static const QRegularExpression re(QStringLiteral("\\{\\d\\}"));
    for (auto it = re.globalMatch(text); it.hasNext();) found.insert(it.next().captured(0));
    return found;
}

// sendEvent calls the handlers before it returns and does not move the real focus, so the result
// does not depend on whether the window is active.
void send_focus(QWidget* w, QEvent::Type type) {
    QFocusEvent event(type, Qt::OtherFocusReason);
    QApplication::sendEvent(w, &event);
}

}  // namespace

class LanguageTest : public QObject {
    Q_OBJECT

private slots:
    void table_is_consistent() {
        const LangTable& ar = LANG.at(QStringLiteral("ar"));
        const LangTable& en = LANG.at(QStringLiteral("en"));
        QCOMPARE(LANG.size(), std::size_t(2));
        // Equal key lists come first, because the loop below takes its keys from the Arabic table
        // and looks each one up in both.
        QCOMPARE(ar.keys(), en.keys());
        // Lower-case words joined by single underscores: "key_copied" passes, "_key" and
        // "key__copied" do not.
        static const QRegularExpression key_form(QStringLiteral("^[a-z]+(_[a-z]+)*$"));
        for (const std::string& key : ar.keys()) {
            const QString name = QString::fromStdString(key);
            QVERIFY2(key_form.match(name).hasMatch(), key.c_str());
            // Both languages must use the same placeholders, since a caller fills whichever text
            // is current with the same values.
            QVERIFY2(placeholders(ar[key]) == placeholders(en[key]), key.c_str());
            for (const LangTable* t : {&ar, &en}) {
                QString rest = (*t)[key];
                rest.remove(QRegularExpression(QStringLiteral("\\{\\d\\}")));
                // With the well-formed placeholders taken out, any brace left over belongs to a
                // broken one, such as "{0" or "{10}".
                QVERIFY2(!rest.contains(QLatin1Char('{')) && !rest.contains(QLatin1Char('}')), key.c_str());
                // U+200F and U+200E are invisible direction marks. In a table they would make two
                // texts that look the same compare as different.
                QVERIFY2(!rest.contains(QChar(0x200F)) && !rest.contains(QChar(0x200E)), key.c_str());
            }
        }
        // The box must not overstate the cipher.
        for (const LangTable* t : {&ar, &en}) {
            // A Fernet key has 32 bytes, but half of them sign and only 16 encrypt, so the cipher
            // is AES-128 despite the 256-bit key.
            QVERIFY((*t)["about_msg"].contains(QStringLiteral("AES-128")));
            QVERIFY(!(*t)["about_msg"].contains(QStringLiteral("AES-256")));
        }
    }

    void fill_replaces_placeholders_once() {
        QCOMPARE(fill(QStringLiteral("({0}/{1})"), {QStringLiteral("3"), QStringLiteral("7")}),
                 QStringLiteral("(3/7)"));
        // A value that looks like a placeholder is not filled again.
        QCOMPARE(fill(QStringLiteral("{0} {1}"), {QStringLiteral("{1}"), QStringLiteral("x")}),
                 QStringLiteral("{1} x"));
    }

    void texts_after_presses_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<QStringList>(
            "expected");  // window title, title text, button, key, folder, status, menu
        // The order of the entries matters: texts_after_presses reads them by index, 0 for the
        // window title up to 6 for the menu.
        const QStringList arabic{QStringLiteral("Vorelin - أداة تشفير الملفات"),
                                 QStringLiteral("فوريلين - أداة تشفير الملفات"),
                                 QStringLiteral("English"),
                                 QStringLiteral("أدخل المفتاح هنا أو قم بتوليده أولاً..."),
                                 QStringLiteral("لم يتم اختيار مجلد"),
                                 QStringLiteral("جاهز"),
                                 QStringLiteral("حول")};
        const QStringList english{QStringLiteral("Vorelin - File Encryption Tool"),
                                  QStringLiteral("Vorelin - File Encryption Tool"),
                                  QStringLiteral("العربية"),
                                  QStringLiteral("Enter key here or generate one first..."),
                                  QStringLiteral("No folder selected"),
                                  QStringLiteral("Ready"),
                                  QStringLiteral("About")};
        QTest::newRow("start") << 0 << arabic;
        QTest::newRow("one press") << 1 << english;
        // An even number of presses must come back to exactly the starting texts, and a third
        // press to the English ones, so nothing may be left over from an earlier switch.
        QTest::newRow("two presses") << 2 << arabic;
        QTest::newRow("three presses") << 3 << english;
    }

    void texts_after_presses() {
        QFETCH(int, presses);
        QFETCH(QStringList, expected);
        test::Window w;
        for (int i = 0; i < presses; ++i) w.app.lang_btn->click();
        const VorelinApp& a = w.app;
        QCOMPARE(a.root->windowTitle(), expected[0]);
        QCOMPARE(a._title_label->text(), expected[1]);
        QCOMPARE(a.lang_btn->text(), expected[2]);
        QCOMPARE(a.key_var.get(), expected[3]);
        QCOMPARE(test::key_colour(a), grey);
        QCOMPARE(a.folder_label->text(), expected[4]);
        QCOMPARE(a.status_label->text(), expected[5]);
        // The footer has no entry in the expected lists because it reads the same in both
        // languages.
        QCOMPARE(a.footer_label->text(), QStringLiteral("Powered by Brakmoor"));
        // Exactly one bar entry opening the one menu, which holds exactly one command.
        QCOMPARE(a._menubar->actions().size(), 1);
        QCOMPARE(a._menubar->actions().front()->text(), expected[6]);
        QCOMPARE(a._menubar->actions().front()->menu(), a._help_menu);
        QCOMPARE(a._help_menu->actions().size(), 1);
        QCOMPARE(a._help_menu->actions().front()->text(), expected[6]);
    }

    void menu_command_shows_about_in_current_language() {
        test::ScriptedDialogs boxes;
        test::Window w;
        // Triggering the action tests its connection as well as the box. With the scripted dialogs
        // the call returns at once instead of waiting for a user.
        w.app._help_menu->actions().front()->trigger();
        w.app._toggle_lang();
        // The same action object is used after the switch, so the command must look up its texts
        // when it runs and not when the menu was built.
        w.app._help_menu->actions().front()->trigger();
        QCOMPARE(boxes.shown.size(), std::size_t(2));
        QCOMPARE(boxes.shown[0].kind, QStringLiteral("information"));
        QCOMPARE(boxes.shown[0].title, QStringLiteral("حول"));
        QCOMPARE(boxes.shown[0].text, LANG.at(QStringLiteral("ar"))["about_msg"]);
        QCOMPARE(boxes.shown[1].title, QStringLiteral("About"));
        QCOMPARE(
            boxes.shown[1].text,
            QStringLiteral(
                "Vorelin - File Encryption Tool\n\nAES-128 encryption using Fernet\n\nPowered by Brakmoor"));
    }

    // Without the seam's replacement the box is a real modal QMessageBox over the window.
    void default_box_is_modal() {
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        QString seen_title;
        QString seen_text;
        bool modal = false;
        // Has to be started before _show_about(), which blocks until the box closes; the timer
        // fires in the box's own event loop. The locals captured by reference are still alive
        // then, because this function is waiting in that call. If no box is found, modal stays
        // false and the check below fails.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box) {
                seen_title = box->windowTitle();
                seen_text = box->text();
                modal = box->isModal();
                box->accept();
            }
        });
        w.app._show_about();  // returns when the box is closed
        QVERIFY(modal);
        QCOMPARE(seen_title, QStringLiteral("حول"));
        QCOMPARE(seen_text, LANG.at(QStringLiteral("ar"))["about_msg"]);
    }

    // Qt's own button texts follow the window's language; the window is not mirrored for it.
    void box_buttons_follow_the_language() {
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        // Opens the real box, reads its OK button from the timer and closes it. The "&" that marks
        // a shortcut letter is removed, so only the word is compared. The result is empty if no
        // message box was up when the timer fired.
        auto ok_text = [&] {
            QString seen;
            QTimer::singleShot(50, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    seen = box->button(QMessageBox::Ok)->text().remove(QLatin1Char('&'));
                    box->accept();
                }
            });
            w.app._show_about();
            return seen;
        };
        const QString arabic = ok_text();
        // The exact Arabic word comes from Qt's translation, so it is not fixed here; it only has
        // to exist and differ from "OK".
        QVERIFY2(!arabic.isEmpty() && arabic != QStringLiteral("OK"), qPrintable(arabic));
        // Loading a Qt translation for a right-to-left language can turn the layout direction of
        // the whole application, so both the application and the window are checked while Arabic
        // is active.
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
        QCOMPARE(w.main.layoutDirection(), Qt::LeftToRight);
        w.app._toggle_lang();
        QCOMPARE(ok_text(), QStringLiteral("OK"));
        w.app._toggle_lang();
        // Going back must load the Arabic button text again and give the same word as the first
        // time.
        QCOMPARE(ok_text(), arabic);
        QCOMPARE(w.main.layoutDirection(), Qt::LeftToRight);
    }

    void question_buttons_keep_their_words_whole_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("yes");
        QTest::addColumn<QString>("no");
        // A mark on an Arabic letter draws it cut off from the rest of its word (and lam-alef apart).
        QTest::newRow("Arabic, no mark")
            << QStringLiteral("ar") << QStringLiteral("نعم") << QStringLiteral("لا");
        QTest::newRow("English, Alt+Y and Alt+N")
            << QStringLiteral("en") << QStringLiteral("&Yes") << QStringLiteral("&No");
    }

    void question_buttons_keep_their_words_whole() {
        QFETCH(QString, code);
        QFETCH(QString, yes);
        QFETCH(QString, no);
        // No window takes part here: the box language is set directly and the standard dialogs are
        // called without a parent.
        set_box_language(code);
        QStringList seen;
        QTimer::singleShot(50, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // The "&" is kept, unlike in the OK test, because the mark itself is what the rows
                // compare.
                seen << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text();
                box->reject();
            }
        });
        (void)Dialogs::standard().ask_yes_no(nullptr, QStringLiteral("title"), QStringLiteral("text"));
        // Arabic is restored before the comparison, since a failing QCOMPARE returns at once and
        // would leave the row's language to the tests that follow.
        set_box_language(QStringLiteral("ar"));
        // The inner parentheses keep the macro from taking the comma in the braces as a separator
        // between its arguments.
        QCOMPARE(seen, (QStringList{yes, no}));
    }

    void chosen_folder_keeps_its_language() {
        test::ScriptedDialogs boxes;
        test::Window w;
        boxes.folder_answer = QStringLiteral("/tmp/مجلد");
        w.app._choose_folder();
        // The path part is built with path_text(), so this test fixes the words in front of it and
        // not how a path is shown.
        const QString arabic_line = QStringLiteral("مجلد محدد: ") + path_text(QStringLiteral("/tmp/مجلد"));
        QCOMPARE(w.app.folder_label->text(), arabic_line);
        w.app._toggle_lang();
        // The line is not reworded by a switch. Only choosing again, as below, writes it in the
        // new language.
        QCOMPARE(w.app.folder_label->text(), arabic_line);
        w.app._choose_folder();
        QCOMPARE(w.app.folder_label->text(),
                 QStringLiteral("Selected: ") + path_text(QStringLiteral("/tmp/مجلد")));
    }

    void status_line_during_a_run_is_left_alone() {
        test::Window w;
        w.app.status_label->setText(QStringLiteral("Key copied to clipboard."));
        w.app._toggle_lang();
        QCOMPARE(w.app.status_label->text(), QStringLiteral("Ready"));  // idle: replaced
        // Only the running state is set; no work is started, so nothing else writes to the status
        // line during the check.
        w.app._set_running(true);
        w.app.status_label->setText(QStringLiteral("Processing... (1/4)"));
        w.app._toggle_lang();
        QCOMPARE(w.app.status_label->text(), QStringLiteral("Processing... (1/4)"));
        // The switch stays available during a run, which is why the progress text has to survive
        // it.
        QVERIFY(w.app.lang_btn->isEnabled());
        w.app._set_running(false);
    }

    // Rows of the key field's state table: a start state, one event, the text and colour afterwards.
    void key_field_states_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("text");  // "<ar>" / "<en>": that language's placeholder
        QTest::addColumn<QString>("colour");
        QTest::newRow("placeholder, focus in") << "placeholder"
                                               << "focus in"
                                               << "" << black;
        // The "empty" start is a field that has received focus in, which cleared the placeholder.
        // Only focus out, or a language switch as in a later row, brings one back.
        QTest::newRow("empty, focus out") << "empty"
                                          << "focus out"
                                          << "<ar>" << grey;
        QTest::newRow("empty, focus in") << "empty"
                                         << "focus in"
                                         << "" << black;
        QTest::newRow("placeholder, focus out") << "placeholder"
                                                << "focus out"
                                                << "<ar>" << grey;
        QTest::newRow("empty, typing") << "empty"
                                       << "type k"
                                       << "k" << black;
        // Deleting the text does not bring the placeholder back; the field stays empty and black
        // until focus leaves it.
        QTest::newRow("key, delete all") << "key"
                                         << "delete all"
                                         << "" << black;
        QTest::newRow("placeholder, switch") << "placeholder"
                                             << "switch"
                                             << "<en>" << grey;
        // An empty field is treated like one with a placeholder: the switch fills in the new
        // language's text and turns it grey, without waiting for focus out.
        QTest::newRow("empty, switch") << "empty"
                                       << "switch"
                                       << "<en>" << grey;
        QTest::newRow("key, switch") << "key"
                                     << "switch"
                                     << "key" << black;
        QTest::newRow("key, two switches") << "key"
                                           << "switch twice"
                                           << "key" << black;
        QTest::newRow("key, focus in") << "key"
                                       << "focus in"
                                       << "key" << black;
        QTest::newRow("key, focus out") << "key"
                                        << "focus out"
                                        << "key" << black;
        // A single space counts as content. A field that trimmed before testing for empty would
        // show the placeholder here.
        QTest::newRow("space, focus out") << "space"
                                          << "focus out"
                                          << " " << black;
        // The text decides, not the colour: a typed key that is still grey must survive the
        // switch, so grey alone may not be taken to mean a placeholder.
        QTest::newRow("grey key, switch") << "grey key"
                                          << "switch"
                                          << "key" << grey;
        QTest::newRow("placeholder, key arrives") << "placeholder"
                                                  << "set key"
                                                  << "new key" << black;
        QTest::newRow("placeholder, paste") << "placeholder"
                                            << "paste"
                                            << "pasted" << black;
        // Pasting empty text clears a key but does not put the placeholder in its place.
        QTest::newRow("key, paste empty") << "key"
                                          << "paste empty"
                                          << "" << black;
    }

    void key_field_states() {
        QFETCH(QString, start);
        QFETCH(QString, event);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        // Keeps a box raised by one of the commands below from opening for real and blocking the
        // test.
        test::ScriptedDialogs boxes;
        test::Window w;
        VorelinApp& a = w.app;
        QLineEdit* field = a.key_entry;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));

        // Reach the start state through the field's own transitions.
        if (start != QLatin1String("placeholder")) {
            // Every start but the placeholder begins with focus in, which empties the field;
            // "empty" needs nothing more.
            send_focus(field, QEvent::FocusIn);
            QCOMPARE(a.key_var.get(), QString());
            if (start == QLatin1String("key")) QTest::keyClicks(field, QStringLiteral("key"));
            if (start == QLatin1String("space")) QTest::keyClicks(field, QStringLiteral(" "));
            if (start == QLatin1String("grey key")) {
                send_focus(field, QEvent::FocusOut);  // placeholder in grey again
                field->selectAll();
                // The key clicks go straight to the widget without a new focus in, so the selected
                // placeholder is replaced but the colour is not changed. The check after it makes
                // sure the grey start state was really reached.
                QTest::keyClicks(field, QStringLiteral("key"));  // typing keeps the colour
                QCOMPARE(test::key_colour(a), grey);
            }
        }

        if (event == QLatin1String("focus in")) send_focus(field, QEvent::FocusIn);
        if (event == QLatin1String("focus out")) send_focus(field, QEvent::FocusOut);
        if (event == QLatin1String("type k")) QTest::keyClicks(field, QStringLiteral("k"));
        if (event == QLatin1String("delete all")) {
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
        }
        // "switch twice" matches this line and the next, so it toggles two times, while "switch"
        // toggles once.
        if (event.startsWith(QLatin1String("switch"))) a._toggle_lang();
        if (event == QLatin1String("switch twice")) a._toggle_lang();
        if (event == QLatin1String("set key")) a._set_key(QStringLiteral("new key"));
        // Takes both paste rows: "paste" puts "pasted" on the clipboard, "paste empty" an empty
        // text.
        if (event.startsWith(QLatin1String("paste"))) {
            QGuiApplication::clipboard()->setText(event == QLatin1String("paste") ? QStringLiteral("pasted")
                                                                                  : QString());
            a._paste_key();
        }

        // The rows hold markers, which are turned into the real placeholder only now, so the
        // expected text follows the tables.
        if (text == QLatin1String("<ar>")) text = LANG.at(QStringLiteral("ar"))["key_placeholder"];
        if (text == QLatin1String("<en>")) text = LANG.at(QStringLiteral("en"))["key_placeholder"];
        QCOMPARE(a.key_var.get(), text);
        QCOMPARE(test::key_colour(a), colour);
    }

    // Uses real focus changes, where the state table sends the events by hand, and so shows that
    // moving through the window reaches the same handlers.
    void focus_through_the_window() {
        test::Window w;
        w.main.show();
        w.main.activateWindow();
        // Qt gives a widget keyboard focus only in the active window, so setFocus() before this
        // point might deliver no focus event.
        QVERIFY(QTest::qWaitForWindowActive(&w.main));
        w.app.key_entry->setFocus();
        QTRY_COMPARE(w.app.key_var.get(), QString());
        // Any other widget that accepts focus would do: what counts is that the key field loses it
        // while empty.
        w.app.copy_key_btn->setFocus();
        QTRY_COMPARE(w.app.key_var.get(), LANG.at(QStringLiteral("ar"))["key_placeholder"]);
        QCOMPARE(test::key_colour(w.app), grey);
    }
};

// The test class is declared in this .cpp file, so the code moc generates for it has to be
// included below, after the class is complete.
QTEST_MAIN(LanguageTest)
#include "test_language.moc"
