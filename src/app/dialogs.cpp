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
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    d.choose_folder = [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent); };
    return d;
}

Dialogs& dialogs() {
    static Dialogs current = Dialogs::standard();
    return current;
}
