// Writing the current language into the window, switching it, the key field's placeholder, the About box.
#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTranslator>
#include <utility>

#include "app/dialogs.h"
#include "app/lang.h"
#include "app/looks.h"
#include "app/vorelin_app.h"
#include "app/win95_style.h"
#include "app/window_widgets.h"

void VorelinApp::_set_key_color(const char* colour) {
    key_entry->setStyleSheet(vorelin::gui::key_entry_style(colour));
}

// Qt's own texts (the folder chooser's, a field's context menu) come from Qt's translations of the current
// language, where installed, and stay English otherwise. The message boxes take the language of their own
// text for their buttons (Dialogs): a run's box may speak another language than the window by then.
void VorelinApp::_apply_toolkit_lang() {
    // A screen reader takes its voice from the application's locale.
    const QLocale locale(lang);
    QLocale::setDefault(locale);
    root->setLocale(locale);
    set_box_language(lang);
    // An Arabic translation would also turn the whole window right to left; the arrangement is the same in
    // both languages.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    if (toolkit_texts_) QCoreApplication::removeTranslator(toolkit_texts_.get());
    toolkit_texts_ = std::make_unique<QTranslator>();
    if (!toolkit_texts_->load(QLocale(lang), QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(toolkit_texts_.get())) {
        toolkit_texts_.reset();
    }
}

void VorelinApp::_apply_lang() {
    const LangTable& t = LANG.at(lang);
    _apply_toolkit_lang();
    root->setWindowTitle(t["title"]);
    _title_label->setText(t["title_bar"]);
    lang_btn->setText(t["lang_btn"]);
    _key_frame_label->setText(t["key_frame"]);
    gen_key_btn->setText(t["gen_key"]);
    copy_key_btn->setText(t["copy_key"]);
    paste_key_btn->setText(t["paste_key"]);

    // The placeholder is the field's real text; either language's placeholder counts as no key.
    const QString key_text = key_var.get();
    if (key_text.isEmpty() || key_text == LANG.at(QStringLiteral("ar"))["key_placeholder"] ||
        key_text == LANG.at(QStringLiteral("en"))["key_placeholder"]) {
        key_var.set(QString());
        key_var.set(t["key_placeholder"]);
        _set_key_color(placeholder_grey);
        key_focus_->on_focus_in = [this](QEvent* event) { _on_key_focus_in(event); };
        key_focus_->on_focus_out = [this](QEvent* event) { _on_key_focus_out(event); };
    }

    _folder_frame_label->setText(t["folder_frame"]);
    choose_btn->setText(t["choose_folder"]);
    if (!selected_folder || selected_folder->isEmpty()) folder_label->setText(t["no_folder"]);
    enc_btn->setText(t["enc_btn"]);
    dec_btn->setText(t["dec_btn"]);
    _status_frame_label->setText(t["status"]);
    if (!running) status_label->setText(t["ready"]);
    footer_label->setText(t["footer"]);
    _apply_accessible_names(t);

    _menubar->clear();
    _help_menu->setTitle(t["about"]);
    _menubar->addMenu(_help_menu);
    _help_menu->clear();
    _help_menu->addAction(t["about"], [this] { _show_about(); });
}

void VorelinApp::_apply_accessible_names(const LangTable& t) {
    for (auto [button, key] : {std::pair{lang_btn, "lang_btn"},
                               {gen_key_btn, "gen_key"},
                               {copy_key_btn, "copy_key"},
                               {paste_key_btn, "paste_key"},
                               {choose_btn, "choose_folder"},
                               {enc_btn, "enc_btn"},
                               {dec_btn, "dec_btn"}}) {
        button->setAccessibleName(t[key]);
    }
    for (auto [panel, key] : {std::pair{"key_panel", "key_frame"},
                              {"folder_panel", "folder_frame"},
                              {"status_panel", "status"}}) {
        if (auto* frame = root->findChild<QWidget*>(QLatin1String(panel))) frame->setAccessibleName(t[key]);
    }
    // Named by its caption, never by its text: the text is the secret key.
    key_entry->setAccessibleName(t["key_frame"]);
    progress_bar->setAccessibleName(t["status"]);
    // The folder and status lines keep no fixed name: Qt names a label by its text and announces each new
    // text, which a fixed name would stop. The caption of their panel describes them.
    folder_label->setAccessibleDescription(t["folder_frame"]);
    status_label->setAccessibleDescription(t["status"]);
}

void VorelinApp::_on_key_focus_in(QEvent*) {
    if (key_var.get() == LANG.at(lang)["key_placeholder"]) {
        key_var.set(QString());
        _set_key_color(Win95Style::ENTRY_FG);
    }
}

void VorelinApp::_on_key_focus_out(QEvent*) {
    if (key_var.get().isEmpty()) {
        key_var.set(LANG.at(lang)["key_placeholder"]);
        _set_key_color(placeholder_grey);
    }
}

void VorelinApp::_toggle_lang() {
    lang = lang == QStringLiteral("ar") ? QStringLiteral("en") : QStringLiteral("ar");
    _apply_lang();
}

void VorelinApp::_show_about() {
    const LangTable& t = LANG.at(lang);
    dialogs().information(root, t["about"], t["about_msg"]);
}
