// Choosing the folder, the pre-run check, the running state and the start of a run.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <utility>

#include "app/dialogs.h"
#include "app/lang.h"
#include "app/path_text.h"
#include "app/post_gate.h"
#include "app/system_text.h"
#include "app/vorelin_app.h"
#include "app/window_widgets.h"
#include "runs/folder_run.h"
#include "runs/system_guard.h"

namespace {

// Whole up to 50 code points, else "..." and the last 47, so a long path keeps its telling end.
QString shown_folder(const QString& path) {
    const QList<uint> points = path.toUcs4();
    if (points.size() <= 50) return path_text(path);
    const QList<uint> tail = points.mid(points.size() - 47);
    return path_text(QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.constData()), tail.size()),
                     QStringLiteral("..."));
}

}  // namespace

void VorelinApp::_choose_folder() {
    const QString path = dialogs().choose_folder(root);
    if (path.isEmpty()) return;
    _take_folder(path);
}

void VorelinApp::_take_folder(const QString& path) {
    selected_folder = path;
    folder_label->setText(fill(LANG.at(lang)["folder_selected"], {shown_folder(path)}));
}

bool VorelinApp::_validate_before_action() {
    const LangTable& t = LANG.at(lang);
    if (!selected_folder || selected_folder->isEmpty()) {
        dialogs().warning(root, t["error"], t["select_folder"]);
        return false;
    }
    const QString key_text = key_var.get();
    if (key_text.isEmpty() || key_text == t["key_placeholder"]) {
        dialogs().warning(root, t["error"], t["enter_key"]);
        return false;
    }
    if (running) return false;
    // Refused before the question: a run here would break the system or this program itself.
    if (const std::optional<vorelin::GuardRefusal> refusal =
            vorelin::guard_folder(to_path(*selected_folder))) {
        const bool system = refusal->why == vorelin::GuardRefusal::Why::system_folder;
        dialogs().warning(
            root, t["error"],
            fill(t[system ? "guard_system" : "guard_program"], {path_text(from_path(refusal->folder))}));
        return false;
    }
    return true;
}

void VorelinApp::_set_running(bool flag) {
    running = flag;
    QWidget* const focus_before = root->focusWidget();
    for (QPushButton* button : {enc_btn, dec_btn, gen_key_btn, choose_btn}) button->setEnabled(!flag);
    _carry_focus_over_run(flag, focus_before);
}

void VorelinApp::_encrypt_folder() {
    _start_run(vorelin::RunMode::encrypt);
}

void VorelinApp::_decrypt_folder() {
    _start_run(vorelin::RunMode::decrypt);
}

void VorelinApp::_start_run(vorelin::RunMode mode) {
    if (!_validate_before_action()) return;
    const bool encrypt = mode == vorelin::RunMode::encrypt;
    const LangTable& t = LANG.at(lang);
    // The whole home folder holds the desktop's own settings: its question says so first.
    const bool home =
        encrypt && vorelin::is_home_folder(to_path(*selected_folder), to_path(QDir::homePath()));
    const char* question = home ? "confirm_enc_home" : encrypt ? "confirm_enc" : "confirm_dec";
    if (!dialogs().ask_yes_no(root, t[encrypt ? "enc_btn" : "dec_btn"],
                              fill(t[question], {path_text(*selected_folder)}))) {
        return;
    }
    _set_running(true);
    // The run's inputs are read here, on the GUI thread, and handed over by value: the worker never reads a
    // widget or a member that may change meanwhile.
    start_background(
        gate_,
        [this, encrypt, run_lang = lang, key_text = key_var.get(), folder = *selected_folder]() mutable {
            if (encrypt) {
                _do_encrypt(std::move(run_lang), std::move(key_text), std::move(folder));
            } else {
                _do_decrypt(std::move(run_lang), std::move(key_text), std::move(folder));
            }
        },
        [this, &t, encrypt](int error) {
            // No thread, no run: say so and return to idle rather than stay disabled for good.
            _set_running(false);
            dialogs().error(root, t["error"],
                            fill(t[encrypt ? "enc_error" : "dec_error"], {system_text(t.code(), error)}));
        });
}
