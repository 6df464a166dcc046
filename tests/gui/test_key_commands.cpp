// Generate, copy and paste, with the clipboard and the dialogs seam.
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "app/lang.h"
#include "app/post_gate.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"
#include "support.h"

namespace {

// Drives the key buttons and commands of a real window and checks what they leave in the key
// field, the status line, the clipboard and the boxes that test::ScriptedDialogs records.
// Generating is asynchronous: the command returns with the status at "generating", and the key,
// the box and the final status arrive through the event loop, so those tests poll with
// QTRY_COMPARE. Copy and paste are complete when click() returns and are compared at once. A test
// builds its own test::Window, but the clipboard and the PostGate flag are shared by the whole
// process, so tests set or restore them explicitly.
const LangTable& ar() {
    return LANG.at(QStringLiteral("ar"));
}
const LangTable& en() {
    return LANG.at(QStringLiteral("en"));
}

// Records the text a label holds each time it is painted.
class PaintRecorder : public QObject {
public:
    QStringList painted;

protected:
    // The filter runs before the label handles the event, so the text recorded is the one about to
    // be drawn. Returning false lets the label go on to paint. The cast is unchecked: install this
    // on QLabel objects only.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted << static_cast<QLabel*>(watched)->text();
        return false;
    }
};

void put_on_clipboard(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

}  // namespace

class KeyCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void generate_data() {
        QTest::addColumn<QString>("before");  // empty: the placeholder
        QTest::newRow("over the placeholder") << QString();
        QTest::newRow("over a typed key") << QStringLiteral("typed by hand");
    }

    void generate() {
        QFETCH(QString, before);
        test::ScriptedDialogs boxes;
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        if (!before.isEmpty()) w.app.key_var.set(before);
        QString key_at_box;
        // The field is read at the moment the box appears; reading it after the wait could not
        // tell which came first.
        boxes.on_shown = [&](const test::Shown&) { key_at_box = w.app.key_var.get(); };
        PaintRecorder paints;
        // Installed once the window is exposed and before the press, so the recorded paints belong
        // to the command under test.
        w.app.status_label->installEventFilter(&paints);

        w.app.gen_key_btn->click();
        // The text was drawn before the command returned, before the key could arrive.
        QVERIFY(paints.painted.contains(ar()["generating"]));
        // No event loop has run in the test since the click, so a key delivered inside the click
        // itself would fail here or on the next line.
        QCOMPARE(w.app.status_label->text(), ar()["generating"]);
        QVERIFY(boxes.shown.empty());

        QTRY_COMPARE(boxes.shown.size(), std::size_t(1));
        QCOMPARE(boxes.shown[0].kind, QStringLiteral("information"));
        QCOMPARE(boxes.shown[0].title, QStringLiteral("الحالة"));
        QCOMPARE(boxes.shown[0].text, QStringLiteral("تم توليد المفتاح بنجاح! انسخه واحفظه في مكان آمن."));
        const QString key = w.app.key_var.get();
        QCOMPARE(key_at_box, key);  // the field is filled before the box shows
        // A Fernet key is 32 bytes, or 256 bits. URL-safe base64 carries 6 bits a character, so it
        // takes 43 characters (258 bits) and one "=" of padding.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}=$")).match(key).hasMatch());
        const vorelin::Fernet usable(key.toStdString());  // throws if the key were malformed
        QCOMPARE(test::key_colour(w.app), QStringLiteral("#000000"));
        QCOMPARE(w.app.status_label->text(), ar()["ready"]);
    }

    // Without a thread to make it on, the key is made all the same.
    void generate_without_a_thread() {
        test::ScriptedDialogs boxes;
        test::Window w;
        // refuse_threads() hands back a reference to a shared flag. It is reset right after the
        // click, before any check that could leave the test early and pass the refusal on to later
        // tests.
        PostGate::refuse_threads() = true;
        w.app.gen_key_btn->click();
        PostGate::refuse_threads() = false;
        QTRY_COMPARE(boxes.shown.size(), std::size_t(1));
        QCOMPARE(boxes.shown[0].text, ar()["key_generated"]);
        const vorelin::Fernet usable(w.app.key_var.get().toStdString());  // throws if the key were malformed
        QCOMPARE(w.app.status_label->text(), ar()["ready"]);
    }
    void two_quick_presses_give_two_keys_and_two_boxes() {
        test::ScriptedDialogs boxes;
        test::Window w;
        QStringList keys_at_boxes;
        // A copy is kept for each box, because the field itself ends up holding only the second
        // key.
        boxes.on_shown = [&](const test::Shown&) { keys_at_boxes << w.app.key_var.get(); };
        w.app._generate_key();
        w.app._generate_key();
        QTRY_COMPARE(boxes.shown.size(), std::size_t(2));
        QCOMPARE(keys_at_boxes.size(), 2);
        QVERIFY(keys_at_boxes[0] != keys_at_boxes[1]);
        QCOMPARE(w.app.key_var.get(), keys_at_boxes[1]);  // the last _set_key wins
        // QTRY_COMPARE stops as soon as the count reaches 2. The extra 50 ms of event loop gives a
        // surplus third box the chance to show up.
        QTest::qWait(50);
        QCOMPARE(boxes.shown.size(), std::size_t(2));
    }

    // Box and status take the language in force when the key arrives, not the one in which the
    // command was started.
    void switch_before_the_key_arrives() {
        test::ScriptedDialogs boxes;
        test::Window w;
        w.app._generate_key();
        w.app._toggle_lang();  // before the event loop runs the posted _set_key
        QTRY_COMPARE(boxes.shown.size(), std::size_t(1));
        QCOMPARE(boxes.shown[0].title, QStringLiteral("Status"));
        QCOMPARE(boxes.shown[0].text,
                 QStringLiteral("Key generated successfully! Copy and save it somewhere safe."));
        QCOMPARE(w.app.status_label->text(), QStringLiteral("Ready"));
    }

    void copy_data() {
        QTest::addColumn<QString>("field");  // "<placeholder>" for the placeholder
        QTest::addColumn<bool>("copied");
        QTest::newRow("placeholder") << "<placeholder>" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("key") << "Dk9pZX0dXWq6e2yPcS2X0PAwmKuiwnLdEBQ_0YJnmCU=" << true;
        QTest::newRow("key and a space") << "Dk9pZX0dXWq6e2yPcS2X0PAwmKuiwnLdEBQ_0YJnmCU= " << true;
        QTest::newRow("white space only") << "   " << true;
        // The window is in Arabic here, so only the Arabic placeholder counts as "no key". The
        // English one is ordinary text and is copied.
        QTest::newRow("other language's placeholder") << "Enter key here or generate one first..." << true;
    }

    void copy() {
        QFETCH(QString, field);
        QFETCH(bool, copied);
        test::Window w;
        // The placeholder row leaves the field as the window set it up; the empty row really does
        // set an empty text.
        if (field != QLatin1String("<placeholder>")) w.app.key_var.set(field);
        // Marker values: a refused copy must leave both as they are. setText also replaces the
        // whole clipboard content, so a hint left by an earlier row cannot reach the checks below.
        put_on_clipboard(QStringLiteral("held before"));
        w.app.status_label->setText(QStringLiteral("untouched"));

        w.app.copy_key_btn->click();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        if (!copied) {
            QCOMPARE(data->text(), QStringLiteral("held before"));
            QVERIFY(!data->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
            QCOMPARE(w.app.status_label->text(), QStringLiteral("untouched"));
            return;
        }
        QCOMPARE(data->text(), field);  // unchanged, white space included
        // KDE's clipboard manager reads this format and keeps content marked "secret" out of its
        // history.
        QCOMPARE(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
        QCOMPARE(w.app.status_label->text(), ar()["key_copied"]);
        QCOMPARE(w.app.key_var.get(), field);
    }

    void paste_data() {
        QTest::addColumn<QString>("kind");  // "text", "image" or "urls"
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("key") << "text"
                             << "Dk9pZX0dXWq6e2yPcS2X0PAwmKuiwnLdEBQ_0YJnmCU=";
        QTest::newRow("spaces around") << "text"
                                       << "  key with spaces  ";
        // Empty text is still text: it replaces the placeholder, turns the field black and reports
        // a paste. The image row has the same empty column but must change nothing.
        QTest::newRow("empty text") << "text"
                                    << "";
        // Past the 32,767 characters a line edit keeps by default: the field takes the text whole.
        QTest::newRow("40,000 characters") << "text" << QString(40000, QLatin1Char('k'));
        QTest::newRow("an image, no text") << "image"
                                           << "";
        // What a file manager copies: links to files, which are no text.
        QTest::newRow("a file link, no text") << "urls"
                                              << "file:///tmp/secret.txt";
    }

    void paste() {
        QFETCH(QString, kind);
        QFETCH(QString, clipboard);
        test::Window w;
        // One switch puts the window in English, hence the English texts expected below.
        w.app._toggle_lang();
        w.app.status_label->setText(QStringLiteral("untouched"));
        QGuiApplication::clipboard()->clear();
        if (kind == QLatin1String("text")) {
            put_on_clipboard(clipboard);
        } else if (kind == QLatin1String("image")) {
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(Qt::red);
            QGuiApplication::clipboard()->setImage(image);
        } else {
            auto data = std::make_unique<QMimeData>();
            // QMimeData's hasText() and text() also answer for a list of URLs, so a paste relying
            // on them alone would put the link in the field.
            data->setUrls({QUrl(clipboard)});
            // The clipboard takes ownership of the object, so the unique_ptr has to let go of it.
            QGuiApplication::clipboard()->setMimeData(data.release());
        }
        w.app.paste_key_btn->click();
        if (kind != QLatin1String("text")) {
            QCOMPARE(w.app.key_var.get(), en()["key_placeholder"]);
            QCOMPARE(test::key_colour(w.app), QStringLiteral("#808080"));
            QCOMPARE(w.app.status_label->text(), QStringLiteral("untouched"));
            return;
        }
        // Sizes go first: a cut-off paste then fails with two short numbers, such as 32767 against
        // 40000, before the long texts are compared.
        QCOMPARE(w.app.key_var.get().size(), clipboard.size());
        QCOMPARE(w.app.key_var.get(), clipboard);
        QCOMPARE(test::key_colour(w.app), QStringLiteral("#000000"));
        QCOMPARE(w.app.status_label->text(), QStringLiteral("Key pasted from clipboard."));
    }
};

// One application object serves all the slots, which is why clipboard content survives from one
// test or data row to the next.
QTEST_MAIN(KeyCommandsTest)
#include "test_key_commands.moc"
