// Build tool: writes the PNG icons for the desktop's icon theme from resources/icon.ico.
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ico_to_png ICON.ico SIZE OUT.png\n");
        return 2;
    }
    // Must precede the application object, which loads its platform plugin on construction;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QIcon icon(QString::fromLocal8Bit(argv[1]));
    const int size = QString::fromLatin1(argv[2]).toInt();
    // QIcon may return a pixmap smaller than asked but does not enlarge one, so scaled() brings it
    // up to size. A non-square icon keeps its proportions, with one side shorter.
    const QImage image =
        icon.pixmap(size, size).toImage().scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "ico_to_png: cannot convert %s\n", argv[1]);
        return 1;
    }
    return 0;
}
