// The message boxes as a user meets them: one at a time in posting order, wide enough for their titles,
// buttons in the language of their text, and paths drawn as left-to-right units in either language.
#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>
#include <algorithm>

#include "app/lang.h"
#include "app/path_text.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"
#include "support.h"

namespace {

const LangTable& table(const QString& code) {
    return LANG.at(code);
}

const QString key_a = QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
const QString key_b = QStringLiteral("Dk9pZX0dXWq6e2yPcS2X0PAwmKuiwnLdEBQ_0YJnmCU=");

constexpr char16_t first_isolate = 0x2066;  // LRI, RLI, FSI and PDI are 0x2066..0x2069
constexpr char16_t last_isolate = 0x2069;

bool is_isolate(QChar c) {
    return c.unicode() >= first_isolate && c.unicode() <= last_isolate;
}

QString without_isolates(QString text) {
    text.removeIf(is_isolate);
    return text;
}

QByteArray token(const QString& key, const QByteArray& plain) {
    return QByteArray::fromStdString(
        vorelin::Fernet(key.toStdString()).encrypt(std::string_view(plain.constData(), plain.size())));
}

// The real QMessageBox forms, but with the question answered yes, for as long as it lives.
struct RealBoxes {
    RealBoxes() {
        dialogs() = Dialogs::standard();
        dialogs().ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    }
    ~RealBoxes() { dialogs() = Dialogs::standard(); }
    RealBoxes(const RealBoxes&) = delete;
    RealBoxes& operator=(const RealBoxes&) = delete;
};

struct SeenBox {
    QString text;
    QStringList buttons;
    int width;
    QString title;
};

// Watches the real boxes a run opens: records each one as it becomes the active modal box, how many boxes
// stood open at once, and closes each after a few looks, long enough for a box queued behind to push in.
class BoxWatcher {
public:
    BoxWatcher() {
        poll_.setInterval(20);
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
        poll_.start();
    }

    std::vector<SeenBox> seen;
    qsizetype most_open = 0;

private:
    void look() {
        qsizetype open = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(top) && top->isVisible()) ++open;
        }
        most_open = std::max(most_open, open);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (box != current_) {
            current_ = box;
            looks_ = 0;
            SeenBox s{box->text(), {}, box->width(), box->windowTitle()};
            for (QAbstractButton* b : box->buttons()) s.buttons << b->text().remove(QLatin1Char('&'));
            seen.push_back(s);
            return;
        }
        if (++looks_ >= 4) box->accept();
    }

    QTimer poll_;
    QPointer<QMessageBox> current_;  // a box at the address of one closed before is still a new box
    int looks_ = 0;
};

// The horizontal extent, left and right pixel, of the dark pixels of each band of rows that holds any, top
// to bottom: one band per drawn line of text.
std::vector<std::pair<int, int>> text_lines(const QImage& image) {
    std::vector<std::pair<int, int>> lines;
    bool in_line = false;
    for (int y = 0; y < image.height(); ++y) {
        int left = image.width();
        int right = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) >= 128) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
        if (right < 0) {
            in_line = false;
            continue;
        }
        if (!in_line) lines.emplace_back(left, right);
        in_line = true;
        lines.back() = {std::min(lines.back().first, left), std::max(lines.back().second, right)};
    }
    return lines;
}

// Where `shown` (a path as it stands in the text without isolates) lies in `text`: the first and one past
// the last index in `text`, or {-1, -1}.
std::pair<qsizetype, qsizetype> span_of(const QString& text, const QString& shown) {
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size() && start < 0; ++i) {
        if (is_isolate(text[i])) continue;
        if (without_isolates(text.mid(i)).startsWith(shown)) start = i;
    }
    if (start < 0) return {-1, -1};
    qsizetype end = start;
    for (qsizetype seen = 0; seen < shown.size(); ++end) {
        if (!is_isolate(text[end])) ++seen;
    }
    return {start, end};
}

// Draws `text` as a label does (its paragraph direction taken from the text, lines broken at "\n") with the
// characters of [start, end) in blue but `marked` in red, without antialiasing, and gives the leftmost
// column of a red and of a blue pixel.
std::pair<int, int> leftmost_marked_and_rest(const QString& text, qsizetype start, qsizetype end,
                                             qsizetype marked, QFont font) {
    font.setStyleStrategy(QFont::NoAntialias);
    QTextLayout layout(QString(text).replace(QLatin1Char('\n'), QChar::LineSeparator), font);
    QTextOption option;
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (qsizetype i = start; i < end; ++i) {
        QTextCharFormat format;
        format.setForeground(i == marked ? Qt::red : Qt::blue);
        formats.append({int(i), 1, format});
    }
    layout.setFormats(formats);
    constexpr int width = 3000;
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    QImage image(width, int(y) + 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        layout.draw(&painter, QPointF(0, 0));
    }
    int red = width;
    int blue = width;
    for (int py = 0; py < image.height(); ++py) {
        for (int px = 0; px < image.width(); ++px) {
            const QColor c = image.pixelColor(px, py);
            if (c == QColor(Qt::red)) red = std::min(red, px);
            if (c == QColor(Qt::blue)) blue = std::min(blue, px);
        }
    }
    return {red, blue};
}

// What is wrong with the order on screen of the path `shown` inside `text`, or nothing: the path's first
// character must be drawn leftmost of all of its characters, and its separators from left to right.
QString path_order_fault(const QString& text, const QString& shown, const QFont& font) {
    const auto [start, end] = span_of(text, shown);
    if (start < 0) return QStringLiteral("path not in the text");
    const auto [first, rest] = leftmost_marked_and_rest(text, start, end, start, font);
    if (first >= rest) return QStringLiteral("the path's first character is not drawn leftmost");
    int last_separator = -1;
    for (qsizetype i = start; i < end; ++i) {
        if (text[i] != QLatin1Char('/')) continue;
        const int x = leftmost_marked_and_rest(text, start, end, i, font).first;
        if (x <= last_separator)
            return QStringLiteral("separator %1 drawn left of the one before").arg(i - start);
        last_separator = x;
    }
    return QString();
}

const QString arabic_path = QStringLiteral("/tmp/مجلد/ملف");
const QString long_path = QStringLiteral("/home/user/") + QString(60, QLatin1Char('x'));
const QString long_arabic = QStringLiteral("/") + QString(50, QChar(0x0645));

}  // namespace

class BoxesTest : public QObject {
    Q_OBJECT

private slots:
    // A wrong key gives two boxes: the cause, then the stop. The second waits until the first is closed.
    void boxes_come_one_at_a_time() {
        QTemporaryDir dir;
        test::write_file(dir.path() + QStringLiteral("/a"), token(key_b, "alpha"));
        test::write_file(dir.path() + QStringLiteral("/b"), token(key_b, "beta"));
        RealBoxes real;
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        w.app._toggle_lang();
        dialogs().choose_folder = [&](QWidget*) { return dir.path(); };
        w.app._choose_folder();
        w.app.key_var.set(key_a);

        BoxWatcher watcher;
        w.app._decrypt_folder();
        QTRY_VERIFY_WITH_TIMEOUT(
            !w.app.running && watcher.seen.size() >= 2 && QApplication::activeModalWidget() == nullptr,
            20000);
        QTest::qWait(200);
        QCOMPARE(watcher.seen.size(), std::size_t(2));
        QCOMPARE(watcher.seen[0].text, table(QStringLiteral("en"))["key_error"]);
        const QString stopped = table(QStringLiteral("en"))["dec_stopped"];
        QVERIFY2(watcher.seen[1].text.startsWith(stopped.left(stopped.indexOf(QLatin1Char('{')))),
                 qPrintable(watcher.seen[1].text));
        QCOMPARE(watcher.most_open, qsizetype(1));
    }

    // With a seam whose boxes are plain modal dialogs, a box that arrives while another is open is shown only
    // after it, and every box keeps its place.
    void queued_boxes_keep_their_order() {
        test::ScriptedDialogs boxes;
        QStringList open;  // boxes shown and not yet closed
        qsizetype most_open = 0;
        auto waiting_box = [&](const char* kind) {
            return [&, kind](QWidget*, const QString&, const QString& text) {
                boxes.shown.push_back({QString::fromLatin1(kind), QString(), text});
                open << text;
                most_open = std::max(most_open, open.size());
                QDialog box;  // modal, as the standard boxes are: posted callbacks run while it is open
                QTimer::singleShot(60, &box, &QDialog::accept);
                box.exec();
                open.removeOne(text);
            };
        };
        dialogs().information = waiting_box("information");
        dialogs().warning = waiting_box("warning");
        dialogs().error = waiting_box("error");

        QTemporaryDir dir;
        test::write_file(dir.path() + QStringLiteral("/a"), token(key_b, "alpha"));
        test::Window w;
        w.app._toggle_lang();
        boxes.folder_answer = dir.path();
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        boxes.shown.clear();
        w.app._decrypt_folder();
        QTRY_VERIFY_WITH_TIMEOUT(!w.app.running && boxes.shown.size() == 3 && open.isEmpty(), 20000);
        QCOMPARE(boxes.shown[0].kind, QStringLiteral("question"));
        QCOMPARE(boxes.shown[1].text, table(QStringLiteral("en"))["key_error"]);
        QCOMPARE(boxes.shown[2].kind, QStringLiteral("warning"));
        QCOMPARE(most_open, qsizetype(1));
        // The closing posts did not wait for the boxes: the window was idle again under the first.
        QCOMPARE(w.app.status_label->text(), table(QStringLiteral("en"))["ready"]);
    }

    void box_is_wider_than_its_title_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("English") << QStringLiteral("en");
        QTest::newRow("Arabic") << QStringLiteral("ar");
    }

    // The window manager draws the title in its title font between the frame's buttons: the box must leave
    // room for the whole title and at least three buttons as wide as the title bar is high.
    void box_is_wider_than_its_title() {
        QFETCH(QString, code);
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        const QString title = table(code)["enc_btn"];
        int width = 0;
        QTimer::singleShot(50, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                width = box->width();
                box->accept();
            }
        });
        Dialogs::standard().information(&w.main, title, QStringLiteral("1"));
        QFont title_font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        title_font.setBold(true);
        const QFontMetrics fm(title_font);
        const int needed = fm.horizontalAdvance(title) + 3 * fm.height();
        QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
    }

    void box_buttons_speak_the_text_language_data() {
        QTest::addColumn<QString>("run_lang");
        QTest::newRow("English run, switched to Arabic") << QStringLiteral("en");
        QTest::newRow("Arabic run, switched to English") << QStringLiteral("ar");
    }

    // The completion box of a run keeps the run's language, its OK button with it, whatever was switched
    // meanwhile; the next box of the window speaks the window's language again.
    void box_buttons_speak_the_text_language() {
        QFETCH(QString, run_lang);
        QTemporaryDir dir;
        test::write_file(dir.path() + QStringLiteral("/a"), "alpha");
        RealBoxes real;
        test::Window w;
        w.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.main));
        if (run_lang == QLatin1String("en")) w.app._toggle_lang();
        dialogs().choose_folder = [&](QWidget*) { return dir.path(); };
        w.app._choose_folder();
        w.app.key_var.set(key_a);

        BoxWatcher watcher;
        w.app._encrypt_folder();
        w.app._toggle_lang();  // before any posted box can run
        QTRY_VERIFY_WITH_TIMEOUT(
            !w.app.running && watcher.seen.size() == 1 && QApplication::activeModalWidget() == nullptr,
            20000);
        w.app._show_about();  // in the window's language now
        QCOMPARE(watcher.seen.size(), std::size_t(2));
        const SeenBox& done = watcher.seen[0];
        QCOMPARE(done.text, fill(table(run_lang)["enc_done"], {QStringLiteral("1")}));
        const QString english_ok = QStringLiteral("OK");
        QCOMPARE(done.buttons.size(), qsizetype(1));
        const SeenBox& about = watcher.seen[1];
        QCOMPARE(about.text, table(w.app.lang)["about_msg"]);
        QCOMPARE(about.buttons.size(), qsizetype(1));
        if (run_lang == QLatin1String("en")) {
            QCOMPARE(done.buttons[0], english_ok);
            QVERIFY2(about.buttons[0] != english_ok, qPrintable(about.buttons[0]));
        } else {
            QVERIFY2(done.buttons[0] != english_ok, qPrintable(done.buttons[0]));
            QCOMPARE(about.buttons[0], english_ok);
        }
    }

    void folder_line_draws_the_path_left_to_right_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");  // as the line shows it, without isolates
        for (const char* code : {"ar", "en"}) {
            const QString c = QString::fromLatin1(code);
            QTest::addRow("%s, plain", code) << c << QStringLiteral("/tmp/a/b") << QStringLiteral("/tmp/a/b");
            QTest::addRow("%s, Arabic names", code) << c << arabic_path << arabic_path;
            QTest::addRow("%s, shortened", code)
                << c << long_path << QStringLiteral("...") + long_path.right(47);
            QTest::addRow("%s, shortened Arabic name", code)
                << c << long_arabic << QStringLiteral("...") + long_arabic.right(47);
        }
    }

    void folder_line_draws_the_path_left_to_right() {
        QFETCH(QString, code);
        QFETCH(QString, path);
        QFETCH(QString, shown);
        test::ScriptedDialogs boxes;
        test::Window w;
        if (code == QLatin1String("en")) w.app._toggle_lang();
        boxes.folder_answer = path;
        w.app._choose_folder();
        const QString text = w.app.folder_label->text();
        QCOMPARE(without_isolates(text), fill(table(code)["folder_selected"], {shown}));
        // The isolates wrap the path alone: the language's own text carries none.
        const auto [start, end] = span_of(text, shown);
        QVERIFY(start > 0);
        QVERIFY(!without_isolates(text.left(start)).contains(QChar(first_isolate)));
        QCOMPARE(text.at(start - 1).unicode(), first_isolate);  // LRI: the whole path runs left to right
        QCOMPARE(text.back().unicode(), last_isolate);
        const QString fault = path_order_fault(text, shown, w.app.folder_label->font());
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    void question_draws_the_path_left_to_right_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("Arabic, encryption") << QStringLiteral("ar") << true;
        QTest::newRow("Arabic, decryption") << QStringLiteral("ar") << false;
        QTest::newRow("English, encryption") << QStringLiteral("en") << true;
    }

    void question_draws_the_path_left_to_right() {
        QFETCH(QString, code);
        QFETCH(bool, encrypt);
        test::ScriptedDialogs boxes;
        test::Window w;
        if (code == QLatin1String("en")) w.app._toggle_lang();
        boxes.folder_answer = arabic_path;
        boxes.answer_yes = false;
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        boxes.shown.clear();
        if (encrypt) {
            w.app._encrypt_folder();
        } else {
            w.app._decrypt_folder();
        }
        QCOMPARE(boxes.shown.size(), std::size_t(1));
        const QString text = boxes.shown[0].text;
        QCOMPARE(without_isolates(text),
                 fill(table(code)[encrypt ? "confirm_enc" : "confirm_dec"], {arabic_path}));
        const QString fault = path_order_fault(text, arabic_path, QApplication::font("QMessageBox"));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    void path_line_sits_where_the_text_begins_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("question");
        QTest::newRow("Arabic, stopped decryption") << QStringLiteral("ar") << false;
        QTest::newRow("Arabic, question") << QStringLiteral("ar") << true;
        QTest::newRow("English, stopped decryption") << QStringLiteral("en") << false;
        QTest::newRow("English, question") << QStringLiteral("en") << true;
    }

    // A path on a line of its own, as the real box draws it: at the right edge in an Arabic box, where its
    // text begins, and at the left in an English one; left to right in both (path_order_fault above).
    void path_line_sits_where_the_text_begins() {
        QFETCH(QString, code);
        QFETCH(bool, question);
        const LangTable& t = table(code);
        const QString path = path_text(QStringLiteral("/tmp/a/b.txt"));
        const QString text = question
                                 ? fill(t["confirm_dec"], {path})
                                 : fill(t["dec_stopped"], {QStringLiteral("1"), QStringLiteral("3"), path});
        test::Window w;
        set_box_language(code);
        std::vector<std::pair<int, int>> lines;
        int width = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                const QImage image = label->grab().toImage();
                lines = text_lines(image);
                width = image.width();
            }
            box->reject();
        });
        if (question) {
            (void)Dialogs::standard().ask_yes_no(&w.main, t["dec_btn"], text);
        } else {
            Dialogs::standard().information(&w.main, t["dec_btn"], text);
        }
        set_box_language(QStringLiteral("ar"));
        // The first line, the path, and for the stopped box the count after the empty line.
        QCOMPARE(lines.size(), std::size_t(question ? 2 : 3));
        const auto [first_left, first_right] = lines[0];
        const auto [path_left, path_right] = lines[1];
        const QString where = QStringLiteral("first line %1-%2, path %3-%4, label %5 wide")
                                  .arg(first_left)
                                  .arg(first_right)
                                  .arg(path_left)
                                  .arg(path_right)
                                  .arg(width);
        const int path_width = path_right - path_left;
        QVERIFY2(path_width > 20 && path_width < first_right - first_left - 20, qPrintable(where));
        if (code == QLatin1String("ar")) {
            QVERIFY2(qAbs(path_right - first_right) <= 3, qPrintable(where));
        } else {
            QVERIFY2(qAbs(path_left - first_left) <= 3, qPrintable(where));
        }
    }

    void run_boxes_draw_paths_left_to_right_data() {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("enc_partial") << true;
        QTest::newRow("file_error") << false;
    }

    // The boxes that name failed files, in the Arabic window, for a file under an Arabic folder name.
    void run_boxes_draw_paths_left_to_right() {
        QFETCH(bool, encrypt);
        QTemporaryDir dir;
        const QString locked = dir.path() + QStringLiteral("/مجلد/ملف");
        test::write_file(locked, encrypt ? QByteArray("alpha") : token(key_a, "alpha"));
        test::Unwritable guard(to_path(locked));
        if (!guard.ok()) QSKIP("cannot make a file unwritable here");
        test::ScriptedDialogs boxes;
        test::Window w;
        boxes.folder_answer = dir.path();
        w.app._choose_folder();
        w.app.key_var.set(key_a);
        boxes.shown.clear();
        if (encrypt) {
            w.app._encrypt_folder();
        } else {
            w.app._decrypt_folder();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w.app.running, 20000);
        QVERIFY(boxes.shown.size() >= 2);
        const QString text = boxes.shown[1].text;
        QVERIFY2(without_isolates(text).contains(locked), qPrintable(text));
        QVERIFY(text.isRightToLeft());
        const QString fault = path_order_fault(text, locked, QApplication::font("QMessageBox"));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
};

QTEST_MAIN(BoxesTest)
#include "test_boxes.moc"
