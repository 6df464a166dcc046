// The folder chooser on Windows: the system's own dialog, opened at the user's home folder, and the settings
// other programs keep where Qt's dialogs keep theirs are left as they are.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include "app/dialogs.h"

namespace {

constexpr int file_name_field = 1152;  // edt1 of the common dialogs

// The system's dialog boxes are of the window class "#32770"; Qt's windows are not.
HWND open_system_dialog() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

struct Answer {
    bool system_dialog = false;
    bool qt_dialog = false;
};

// Opens the standard chooser and answers it from a timer, whichever dialog it is: OK on the folder it shows
// (`accept`), or Cancel.
QString choose(bool accept, Answer& seen) {
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            seen.qt_dialog = true;
            answer.stop();
            QMetaObject::invokeMethod(chooser, accept ? "accept" : "reject", Qt::QueuedConnection);
        } else if (HWND dialog = open_system_dialog()) {
            seen.system_dialog = true;
            answer.stop();
            // "." in the name field: the folder the dialog shows.
            if (accept) SetDlgItemTextW(dialog, file_name_field, L".");
            PostMessageW(dialog, WM_COMMAND, accept ? IDOK : IDCANCEL, 0);
        }
    });
    answer.start(50);
    return Dialogs::standard().choose_folder(nullptr);
}

}  // namespace

class ChooserWindowsTest : public QObject {
    Q_OBJECT

private slots:
    void system_dialog_at_home() {
        Answer seen;
        const QString chosen = choose(true, seen);
        QVERIFY(!seen.qt_dialog);
        QVERIFY(seen.system_dialog);
        QCOMPARE(QDir(chosen).canonicalPath().toLower(), QDir::home().canonicalPath().toLower());
    }

    // What another Qt program keeps (every Qt program shares this place) outlives Vorelin's chooser.
    void other_programs_settings_kept() {
        const QString other = QStringLiteral("file:///C:/another-program/its-folder");
        {
            QSettings shared(QSettings::UserScope, QStringLiteral("QtProject"));
            shared.setValue(QStringLiteral("FileDialog/lastVisited"), other);
        }
        auto clean_up = qScopeGuard([] {
            QSettings shared(QSettings::UserScope, QStringLiteral("QtProject"));
            shared.remove(QStringLiteral("FileDialog/lastVisited"));
        });
        Answer seen;
        QCOMPARE(choose(false, seen), QString());
        QVERIFY(seen.system_dialog || seen.qt_dialog);
        QSettings shared(QSettings::UserScope, QStringLiteral("QtProject"));
        QCOMPARE(shared.value(QStringLiteral("FileDialog/lastVisited")).toString(), other);
    }
};

QTEST_MAIN(ChooserWindowsTest)
#include "test_chooser_windows.moc"
