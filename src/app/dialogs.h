// The message boxes and the folder chooser, behind one replaceable seam so tests can script them.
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

    // The modal QMessageBox and QFileDialog forms.
    [[nodiscard]] static Dialogs standard();
};

// The dialogs the window uses; GUI thread only.
[[nodiscard]] Dialogs& dialogs();
