#include "app/dialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QTranslator>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#ifdef Q_OS_WIN
#include "app/folder_dialog_windows.h"
#endif

namespace {

QString& window_language() {
    static QString code = QStringLiteral("ar");
    return code;
}

const QString* turn_language = nullptr;  // the language of the box show_in_turn has open, if any

QString box_language() {
    return turn_language ? *turn_language : window_language();
}

// Qt's own translation of a button text, in the language `code`, without touching the translators that
// are installed for the window: a box may speak another language than the window does just then.
QString qt_text(const QString& code, const char* source) {
    static std::map<QString, std::unique_ptr<QTranslator>> loaded;
    auto it = loaded.find(code);
    if (it == loaded.end()) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(QLocale(code), QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            translator.reset();  // no translation installed: Qt's English texts
        }
        it = loaded.emplace(code, std::move(translator)).first;
    }
    const QString translated = it->second ? it->second->translate("QPlatformTheme", source) : QString();
    return translated.isEmpty() ? QString::fromLatin1(source) : translated;
}

// Whether the letter at `i` joins the letter before or after it, as Arabic letters do: a shortcut mark there
// draws it apart, cut off from its word.
bool joins_a_neighbour(const QString& text, qsizetype i) {
    auto joins_after = [](QChar::JoiningType type) {
        return type == QChar::Joining_Dual || type == QChar::Joining_Left || type == QChar::Joining_Causing;
    };
    auto joins_before = [](QChar::JoiningType type) {
        return type == QChar::Joining_Dual || type == QChar::Joining_Right || type == QChar::Joining_Causing;
    };
    // Combining marks (harakat) sit on a letter and do not stand between two.
    auto neighbour = [&text](qsizetype from, int step) {
        for (qsizetype j = from + step; j >= 0 && j < text.size(); j += step) {
            const QChar::JoiningType type = text[j].joiningType();
            if (type != QChar::Joining_Transparent) return type;
        }
        return QChar::Joining_None;
    };
    const QChar::JoiningType type = text[i].joiningType();
    return (joins_after(type) && joins_before(neighbour(i, 1))) ||
           (joins_before(type) && joins_after(neighbour(i, -1)));
}

// A button text with its shortcut mark ("&Yes"), unless the mark would break the joining of the letters
// around it ("&نعم"): such a button is pressed by its place, Tab and Space, as any other.
QString button_text(QString text) {
    const qsizetype mark = text.indexOf(QLatin1Char('&'));
    if (mark >= 0 && mark + 1 < text.size() && text[mark + 1] != QLatin1Char('&')) {
        QString bare = text;
        bare.remove(mark, 1);
        if (joins_a_neighbour(bare, mark)) return bare;
    }
    return text;
}

// The title bar the window manager draws holds the title in its title font (taken bold, as most draw it)
// beside the window's icon and up to three frame buttons, each about as wide as the bar is high.
int title_room(const QString& title) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const QFontMetrics fm(font);
    const int bar_height = fm.height() + 8;
    return fm.horizontalAdvance(title) + 4 * bar_height + 16;
}

// A modal box in the box language, wide enough that its title is never cut.
// Each line of a box takes its direction from its first letter outside isolates, so a line that begins with a
// path (a left-to-right isolate, path_text) runs left to right and sits at the left edge, away from where an
// Arabic box's text begins. A right-to-left mark in front gives such a line the box's direction; the path
// inside its isolate still reads left to right.
QString in_box_direction(const QString& text, const QString& code) {
    if (code != QLatin1String("ar")) return text;
    constexpr QChar left_to_right_isolate(0x2066);
    constexpr QChar right_to_left_mark(0x200F);
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (line.startsWith(left_to_right_isolate)) line.prepend(right_to_left_mark);
    return lines.join(QLatin1Char('\n'));
}

QMessageBox::StandardButton show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
    const QString code = box_language();
    QMessageBox box(icon, title, in_box_direction(text, code), buttons, parent);
    for (auto [button, source] :
         {std::pair{QMessageBox::Ok, "OK"}, {QMessageBox::Yes, "&Yes"}, {QMessageBox::No, "&No"}}) {
        if (QAbstractButton* b = box.button(button)) b->setText(button_text(qt_text(code, source)));
    }
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
        box.setEscapeButton(default_button);
    }
    // QMessageBox sizes itself by its texts when it is shown; a spacer row as wide as the title needs makes
    // that size wide enough too.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const QMargins margins = grid->contentsMargins();
        const int width = title_room(title) - margins.left() - margins.right();
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

#ifndef Q_OS_WIN
// Qt's own chooser, opened at the home folder: the program's folder, where a program started from a file
// manager or a menu begins, is one the guard refuses.
QString choose_with_qt(QWidget* parent) {
    // Settings files under a path that cannot hold one: Qt's writes fail quietly, even for root. Vorelin
    // keeps no settings, so nothing else is lost.
    static const bool once = [] {
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
        return true;
    }();
    (void)once;
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setDirectory(QDir::homePath());
    dialog.setHistory({});
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        return dialog.selectedFiles().constFirst();
    return {};
}
#endif

}  // namespace

Dialogs Dialogs::standard() {
    Dialogs d;
    d.information = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    };
    d.warning = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    };
    d.error = [](QWidget* parent, const QString& title, const QString& text) {
        show_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    };
    d.ask_yes_no = [](QWidget* parent, const QString& title, const QString& text) {
        // The question guards a change of every file in the folder: Enter, held or pressed twice from the
        // button that opened it, must not answer yes. Enter and Escape both say no; yes takes a deliberate
        // choice of its button.
        return show_box(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                        QMessageBox::No) == QMessageBox::Yes;
    };
    // A list of the folders someone encrypted is exactly what must not be left behind. GTK's chooser adds the
    // choice to the desktop's recent files (recently-used.xbel), and Qt's own writes its history and last
    // folder to the settings every Qt program shares; Windows' own chooser can be told to add nothing to the
    // shell's lists.
    d.choose_folder = [](QWidget* parent) {
#ifdef Q_OS_WIN
        return choose_folder_natively(parent, QDir::homePath());
#else
        return choose_with_qt(parent);
#endif
    };
    return d;
}

Dialogs& dialogs() {
    static Dialogs current = Dialogs::standard();
    return current;
}

void set_box_language(const QString& code) {
    window_language() = code;
}

void show_in_turn(const QString& code, std::function<void()> box) {
    struct Turn {
        QString code;
        std::function<void()> box;
    };
    static std::deque<Turn> waiting;
    static bool showing = false;
    waiting.push_back({code, std::move(box)});
    if (showing) return;  // the loop below, further up the stack, shows it once the open box is closed

    struct Showing {
        Showing() { showing = true; }
        ~Showing() {
            showing = false;
            turn_language = nullptr;
        }
    } guard;
    while (!waiting.empty()) {
        Turn turn = std::move(waiting.front());
        waiting.pop_front();
        turn_language = &turn.code;
        turn.box();
        turn_language = nullptr;
    }
}
