// The message boxes and the folder chooser, behind one replaceable seam so tests can script them; and the
// order and language in which boxes are shown.
#pragma once

#include <QString>
#include <functional>

class QWidget;

struct Dialogs {
    using Box = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
    Box information;
    Box warning;
    Box error;
    // True only when the user answered yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
    // The chosen folder, or an empty text when the user cancelled.
    std::function<QString(QWidget* parent)> choose_folder;

    // The modal QMessageBox and QFileDialog forms. A box is wide enough for its title, and its buttons speak
    // the box language (below).
    [[nodiscard]] static Dialogs standard();
};

// The dialogs the window uses; GUI thread only.
[[nodiscard]] Dialogs& dialogs();

// The language ("ar", "en") of the standard boxes' own buttons: the window's language, which it sets here on
// each switch, except while show_in_turn shows a box in another language.
void set_box_language(const QString& code);

// Shows `box` (a call of one of the dialogs) once every box handed here before it has been closed. A modal
// box runs the posted callbacks while it is open; a box posted meanwhile waits its turn instead of opening
// over it, so boxes are read one at a time, in the order they were posted. `code` is the language of the
// box's text, and its buttons speak it too. GUI thread only.
void show_in_turn(const QString& code, std::function<void()> box);
