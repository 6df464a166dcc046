// The system's own folder chooser on Windows.
#pragma once

#include <QString>

class QWidget;

// Shows the shell's folder chooser over `parent`'s window, opened at `start`; the chosen folder, or an empty
// text when the user cancelled. It adds nothing to the shell's recent lists, and forgets the folder it was
// left at, which it keeps under Vorelin's own identity and nowhere shared with other programs.
[[nodiscard]] QString choose_folder_natively(QWidget* parent, const QString& start);
