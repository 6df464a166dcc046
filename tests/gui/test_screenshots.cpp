// Pictures of the window at its minimum size in both languages, for people to compare with the design.
// Written to <build>/screenshots; scripts/screenshot copies them into docs/.
#include <QDir>
#include <QImage>
#include <QMainWindow>
#include <QtTest>

#include "app/vorelin_app.h"

class ScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void both_languages() {
        QMainWindow window;
        VorelinApp app(&window);
        window.resize(window.minimumSize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QVERIFY(QDir().mkpath(dir));
        const QImage arabic = window.grab().toImage();
        app._toggle_lang();
        QCoreApplication::processEvents();
        const QImage english = window.grab().toImage();

        QCOMPARE(arabic.size(), QSize(540, 520));
        QCOMPARE(english.size(), arabic.size());
        QVERIFY(arabic != english);  // a switch rewrites the texts
        QVERIFY(arabic.save(dir + QStringLiteral("/vorelin-ar.png")));
        QVERIFY(english.save(dir + QStringLiteral("/vorelin-en.png")));
    }
};

QTEST_MAIN(ScreenshotTest)
#include "test_screenshots.moc"
