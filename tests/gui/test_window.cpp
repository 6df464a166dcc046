// The window's arrangement, sizes and colours, read from the laid-out widgets and from grabs.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <map>

#include "app/window_widgets.h"
#include "support.h"

namespace {

// The top-left corner is mapped up the parent chain, so `window` must be an ancestor of `w`. The
// result is a QRect, whose right() and bottom() name the last pixel inside: a widget at x 10 and
// 20 wide has right() 29. This is why the checks below add or subtract 1.
QRect in_window(const QWidget* w, const QWidget* window) {
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The search goes through all descendants, and T also filters by class. A missing name ends the
// whole program through qFatal, so callers use the pointer without checking it.
template <typename T = QWidget>
T* child(const QWidget* window, const char* name) {
    T* w = window->findChild<T*>(QLatin1String(name));
    if (!w) qFatal("no widget %s", name);
    return w;
}

// The size is set before show() so that the first layout is made at that size. Events are then
// processed once more, so that pending layout and paint work is done before a test measures or
// grabs.
void show_at(test::Window& w, QSize size) {
    w.main.resize(size);
    w.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.main));
    QCoreApplication::processEvents();
}

// The colour with the lowest lightness inside `rect`: the darkest stroke of a text drawn there.
QColor darkest(const QImage& image, QRect rect) {
    // White is the starting value, so an empty or all-white area gives white. Callers therefore
    // notice a text that was not drawn. The loops include bottom() and right(), as both still lie
    // inside the rectangle.
    QColor best = Qt::white;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.lightness() < best.lightness()) best = c;
        }
    }
    return best;
}

}  // namespace

// Each test builds its own test::Window, so language, key and size start afresh. What the tests
// share lies outside the window: the clipboard, the pointer and the icon file beside the program.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Each row runs geometry() once. The column name and type must match the QFETCH there.
    void geometry_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("minimum") << QSize(540, 520);
        QTest::newRow("larger") << QSize(900, 760);
    }

    void geometry() {
        QFETCH(QSize, size);
        test::Window w;
        show_at(w, size);
        const QWidget* root = &w.main;
        QCOMPARE(root->size(), size);

        const QWidget* title_bar = child(root, "title_bar");
        QCOMPARE(title_bar->height(), 36);
        // lang_btn sits at the right end of the bar's inner area (4 from the bar's edge).
        const QRect lang = in_window(w.app.lang_btn, title_bar);
        // For a bar 540 wide the last column is 539, so the button has to end at 535.
        QCOMPARE(lang.right(), title_bar->width() - 1 - 4);
        QVERIFY(in_window(w.app._title_label, title_bar).right() < lang.left());

        // The footer is checked from the bottom up. In a window 520 high the line covers rows 518
        // and 519, and the band covers 488 to 517 directly above it.
        const QRect line = in_window(child(root, "footer_line"), root);
        const QRect band = in_window(child(root, "footer_band"), root);
        QCOMPARE(line.height(), 2);
        QCOMPARE(line.bottom(), root->height() - 1);
        QCOMPARE(line.width(), root->width());
        QCOMPARE(band.height(), 30);
        QCOMPARE(band.bottom() + 1, line.top());
        QCOMPARE(band.width(), root->width());

        // Panels keep their natural heights at the top; what is left stays below the status panel.
        for (const char* name : {"key_panel", "folder_panel", "action_row", "status_panel"}) {
            const QWidget* panel = child(root, name);
            // In the larger row this fails as soon as a panel takes a share of the extra height.
            QCOMPARE(panel->height(), panel->sizeHint().height());
        }
        const QRect status = in_window(child(root, "status_panel"), root);
        // The comparison is strict, so some empty space has to remain even at the minimum size.
        // The 6 is the margin below the main area, checked again at the end of this test.
        QVERIFY(status.bottom() + 4 + 6 < band.top());
        const QRect main_area = in_window(child(root, "main_area"), root);
        // The main area keeps 6 free on the left, the right and above the footer. At 540 x 520 it
        // spans columns 6 to 533 and ends at row 481, with the band starting at 488.
        QCOMPARE(main_area.left(), 6);
        QCOMPARE(main_area.right(), root->width() - 1 - 6);
        QCOMPARE(main_area.bottom() + 1 + 6, band.top());
    }

    void cannot_shrink_below_minimum() {
        test::Window w;
        show_at(w, QSize(540, 520));
        w.main.resize(300, 200);
        QCoreApplication::processEvents();
        // The window's own minimum has to hold back the smaller request, in both directions.
        QCOMPARE(w.main.size(), QSize(540, 520));
    }

    void growth_goes_to_the_stretching_widgets() {
        test::Window w;
        show_at(w, QSize(540, 520));
        struct Widths {
            int key, folder, bar, status, title, enc, dec, lang, gen, copy, paste, choose;
        };
        // The widths are copied as plain numbers, so `before` stays as it was when the window is
        // resized.
        auto measure = [&w] {
            const VorelinApp& a = w.app;
            return Widths{a.key_entry->width(),    a.folder_label->width(),  a.progress_bar->width(),
                          a.status_label->width(), a._title_label->width(),  a.enc_btn->width(),
                          a.dec_btn->width(),      a.lang_btn->width(),      a.gen_key_btn->width(),
                          a.copy_key_btn->width(), a.paste_key_btn->width(), a.choose_btn->width()};
        };
        const Widths before = measure();
        const int dec_top = in_window(w.app.dec_btn, &w.main).top();
        w.main.resize(540 + 200, 520 + 150);
        QCoreApplication::processEvents();
        const Widths after = measure();

        // These five each take the full 200, which means nothing else in their rows may stretch.
        // The buttons checked further down must stay exactly as wide as before.
        for (auto [grown, was] : {std::pair{after.key, before.key},
                                  {after.folder, before.folder},
                                  {after.bar, before.bar},
                                  {after.status, before.status},
                                  {after.title, before.title}}) {
            QCOMPARE(grown - was, 200);
        }
        // The two action buttons share the 200 equally.
        QCOMPARE(after.enc - before.enc, 100);
        QCOMPARE(after.dec - before.dec, 100);
        // The gap is counted in free pixels between the buttons: if one ends at 265 and the next
        // starts at 274, 274 - 265 - 1 gives 8.
        QCOMPARE(in_window(w.app.dec_btn, &w.main).left() - in_window(w.app.enc_btn, &w.main).right() - 1, 8);
        QCOMPARE(after.lang, before.lang);
        QCOMPARE(after.gen, before.gen);
        QCOMPARE(after.copy, before.copy);
        QCOMPARE(after.paste, before.paste);
        QCOMPARE(after.choose, before.choose);
        // Extra height is empty space: nothing above the footer moves down.
        QCOMPARE(in_window(w.app.dec_btn, &w.main).top(), dec_top);
    }

    void long_title_does_not_widen_the_window() {
        test::Window w;
        show_at(w, QSize(540, 520));
        // Both hints are taken before the text changes. If the label passed its text width on to
        // the layout, 400 wide letters would raise them and push the window wider.
        const QSize hint = w.main.sizeHint();
        const QSize minimum = w.main.minimumSizeHint();
        w.app._title_label->setText(QString(400, QLatin1Char('W')));
        QCoreApplication::processEvents();
        QCOMPARE(w.main.sizeHint(), hint);
        QCOMPARE(w.main.minimumSizeHint(), minimum);
        QCOMPARE(w.main.size(), QSize(540, 520));
        QCOMPARE(child(&w.main, "title_bar")->height(), 36);
    }

    void colours_in_the_picture() {
        test::Window w;
        show_at(w, QSize(540, 520));
        const QImage image = w.main.grab().toImage();
        // A point inside a widget is turned into a point of the window picture. This takes one
        // picture pixel per window unit, so it relies on a device pixel ratio of 1. name() gives
        // lower-case #rrggbb, and the expected texts are written the same way.
        auto at = [&](const QWidget* widget, QPoint p) {
            return image.pixelColor(widget->mapTo(&w.main, p)).name();
        };
        const QWidget* title_bar = child(&w.main, "title_bar");
        QCOMPARE(at(title_bar, QPoint(2, 2)), QStringLiteral("#000080"));
        QCOMPARE(at(title_bar, QPoint(title_bar->width() / 4, 33)), QStringLiteral("#000080"));

        // The bottom of the window is one grey strip 32 high, with the main area's grey above it.
        for (int y = image.height() - 32; y < image.height(); ++y) {
            // Column 3 lies in the 6 wide margin left of the main area, so no panel covers it. The
            // 32 rows are the band of 30 and the line of 2.
            QCOMPARE(image.pixelColor(3, y).name(), QStringLiteral("#808080"));
        }
        QCOMPARE(image.pixelColor(3, image.height() - 33).name(), QStringLiteral("#c0c0c0"));

        // Button faces, just inside their borders.
        for (auto [button, face] : {std::pair{w.app.gen_key_btn, "#c0c0c0"},
                                    {w.app.copy_key_btn, "#c0c0c0"},
                                    {w.app.choose_btn, "#c0c0c0"},
                                    {w.app.lang_btn, "#c0c0c0"},
                                    {w.app.enc_btn, "#d4a0a0"},
                                    {w.app.dec_btn, "#a0d4a0"}}) {
            QCOMPARE(at(button, QPoint(4, button->height() / 2)), QString::fromLatin1(face));
        }
        // The sample is taken near the right end, where a short text does not reach, so it reads
        // the background.
        QCOMPARE(at(w.app.key_entry, QPoint(w.app.key_entry->width() - 6, w.app.key_entry->height() / 2)),
                 QStringLiteral("#ffffff"));

        // The placeholder is drawn in grey: no stroke of it is darker than #808080.
        const QRect field(w.app.key_entry->mapTo(&w.main, QPoint(3, 3)),
                          w.app.key_entry->size() - QSize(6, 6));
        const QColor placeholder = darkest(image, field);
        // 0x80 is 128, so 120 to 136 passes. The limit works both ways: a black text fails, and so
        // does a missing placeholder, which would give white at 255.
        QVERIFY2(qAbs(placeholder.lightness() - 0x80) <= 8, qPrintable(placeholder.name()));
        // A key is drawn in black.
        QGuiApplication::clipboard()->setText(QStringLiteral("abcdefgh"));
        // The clipboard has to be filled before this call, as the key reaches the field through
        // it.
        w.app._paste_key();
        QCoreApplication::processEvents();
        // A new grab is needed because `image` still shows the field before the paste. The limit
        // of 48 leaves room for smoothed strokes that are not fully black, yet stays far below the
        // placeholder's grey.
        const QColor key = darkest(w.main.grab().toImage(), field);
        QVERIFY2(key.lightness() < 0x30, qPrintable(key.name()));
    }

    // Active colours under the pointer, read from a grab of the button while the pointer is over it.
    void active_colours_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("face");
        QTest::newRow("lang_btn") << "lang_btn"
                                  << "#000080";
        QTest::newRow("gen_key_btn") << "gen_key_btn"
                                     << "#000080";
        // The first text is only the row's label; the widget is found by the name in the `button`
        // column.
        QTest::newRow("copy_key_btn keeps its face") << "copy_key_btn"
                                                     << "#c0c0c0";
        QTest::newRow("enc_btn") << "enc_btn"
                                 << "#b08080";
        QTest::newRow("dec_btn") << "dec_btn"
                                 << "#80b080";
    }

    void active_colours() {
        QFETCH(QString, button);
        QFETCH(QString, face);
        test::Window w;
        show_at(w, QSize(540, 520));
        auto* b = child<QPushButton>(&w.main, qPrintable(button));
        QTest::mouseMove(b, QPoint(4, b->height() / 2));
        // The button learns of the pointer through the event loop, so the test waits for it and
        // then lets the repaint happen before grabbing.
        QTRY_VERIFY(b->underMouse());
        QCoreApplication::processEvents();
        QCOMPARE(b->grab().toImage().pixelColor(4, b->height() / 2).name(), face);
    }

    void layout_is_not_mirrored() {
        test::Window w;
        show_at(w, QSize(540, 520));
        QCOMPARE(w.main.layoutDirection(), Qt::LeftToRight);
        for (int i = 0; i < 2; ++i) {  // Arabic, then English
            QVERIFY(in_window(w.app.gen_key_btn, &w.main).left() <
                    in_window(w.app.copy_key_btn, &w.main).left());
            QVERIFY(in_window(w.app.choose_btn, &w.main).left() <
                    in_window(w.app.folder_label, &w.main).left());
            QVERIFY(in_window(w.app.enc_btn, &w.main).left() < in_window(w.app.dec_btn, &w.main).left());
            // The braced list needs one element type, so status_label is cast to QLabel.
            for (QLabel* label :
                 {w.app._key_frame_label, w.app.folder_label, static_cast<QLabel*>(w.app.status_label)}) {
                QVERIFY(label->alignment() & Qt::AlignLeft);
                // Without AlignAbsolute, Qt would turn AlignLeft into right alignment in a
                // right-to-left layout.
                QVERIFY(label->alignment() & Qt::AlignAbsolute);
            }
            QCOMPARE(w.app.key_entry->layoutDirection(), Qt::LeftToRight);
            // Switching at the end of the pass means the first pass checks the starting language
            // and the second the other one.
            w.app._toggle_lang();
            QCoreApplication::processEvents();
        }
    }

    // A switch changes texts only: no widget moves up or down or changes its height, and two switches bring
    // every widget back to where it was. Widths may follow the texts (a button is as wide as its text).
    void switch_moves_nothing_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("minimum") << QSize(540, 520);
        QTest::newRow("larger") << QSize(900, 760);
    }

    void switch_moves_nothing() {
        QFETCH(QSize, size);
        test::Window w;
        show_at(w, size);
        auto places = [&] {
            std::map<QString, QRect> out;
            for (QWidget* widget : w.main.findChildren<QWidget*>()) {
                // Hidden widgets have no place to compare, and separate windows do not lie in this
                // window's coordinates.
                if (!widget->isVisible() || widget->isWindow()) continue;
                QString name = widget->objectName();
                // The key is the path of object names below the window, plus the class. A QLabel
                // `c` inside `b` inside `a` becomes "c", "b/c", "a/b/c" and finally
                // "a/b/c@QLabel". Equal names in different parents thus stay apart, while widgets
                // with the same full key share one entry.
                for (QWidget* p = widget->parentWidget(); p && p != &w.main; p = p->parentWidget()) {
                    name = p->objectName() + QLatin1Char('/') + name;
                }
                out[name + QLatin1Char('@') + QLatin1String(widget->metaObject()->className())] =
                    in_window(widget, &w.main);
            }
            return out;
        };
        const auto arabic = places();
        // This guards against comparing nearly empty maps, which would pass without proving
        // anything.
        QVERIFY(arabic.size() > 20);
        w.app._toggle_lang();
        QCoreApplication::processEvents();
        const auto english = places();
        QCOMPARE(english.size(), arabic.size());
        for (const auto& [name, rect] : arabic) {
            // at() throws for a key that is gone. Together with the equal sizes, this shows that
            // both languages have the same set of widgets.
            const QRect now = english.at(name);
            QVERIFY2(now.top() == rect.top() && now.height() == rect.height(),
                     qPrintable(QStringLiteral("%1: top %2 -> %3, height %4 -> %5")
                                    .arg(name)
                                    .arg(rect.top())
                                    .arg(now.top())
                                    .arg(rect.height())
                                    .arg(now.height())));
        }
        w.app._toggle_lang();
        QCoreApplication::processEvents();
        const auto again = places();
        // After the second switch the whole rectangle counts, including left edge and width.
        for (const auto& [name, rect] : arabic) QCOMPARE(again.at(name), rect);
        QCOMPARE(w.main.size(), size);
    }

    // The icon is looked up beside the program; a file that is no icon leaves the default, silently.
    void icon_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("used");
        QFile real(QStringLiteral(VORELIN_SOURCE_DIR "/resources/icon.ico"));
        QVERIFY(real.open(QIODevice::ReadOnly));
        QTest::newRow("icon") << real.readAll() << true;
        QTest::newRow("not an icon") << QByteArray("plain text, no icon") << false;
        // Empty content tells icon() to write no file at all.
        QTest::newRow("missing") << QByteArray() << false;
    }

    void icon() {
        QFETCH(QByteArray, content);
        QFETCH(bool, used);
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/icon.ico");
        // A file left by an earlier run would otherwise make the "missing" row find an icon.
        QFile::remove(path);
        if (!content.isEmpty()) {
            // The QFile closes at the end of this block, so the content is fully written before
            // the window is built.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        test::Window w;
        // The file has to exist while the window is constructed and is removed directly
        // afterwards, so that later windows do not pick it up.
        QFile::remove(path);
        // An icon that was not loaded has no sizes, so the list has to be empty exactly when
        // `used` is false.
        QCOMPARE(!w.main.windowIcon().availableSizes().isEmpty(), used);
        if (used) {
            QVERIFY(w.main.windowIcon().availableSizes().contains(QSize(16, 16)));
            QVERIFY(w.main.windowIcon().availableSizes().contains(QSize(256, 256)));
        }
    }
};

// The macro creates the application object before it runs the slots, which the widgets and
// applicationDirPath() depend on. The moc include below is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
