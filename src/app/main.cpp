#include <QApplication>
#include <QMainWindow>

#include "app/vorelin_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    // Every font is sized in pixels, so one point is one pixel on any screen; there is nothing to fail here.
    VorelinApp vorelin_app(&window);
    window.show();
    return app.exec();
    // ~VorelinApp stops a run in flight at its next safe point and waits for it before the window goes.
}
