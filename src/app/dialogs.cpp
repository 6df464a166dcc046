#include "app/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

Dialogs Dialogs::standard() {
    Dialogs d;
    d.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    d.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    d.error = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    d.ask_yes_no = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
        // The question guards a change of every file in the folder: Enter, held or pressed twice from the
        // button that opened it, must not answer yes. Enter and Escape both say no; yes takes a deliberate
        // choice of its button.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    d.choose_folder = [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent); };
    return d;
}

Dialogs& dialogs() {
    static Dialogs current = Dialogs::standard();
    return current;
}
