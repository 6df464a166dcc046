// The run worker's side in the window: it runs the core loop on its own thread and posts every visible
// effect.
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <optional>
#include <utility>

#include "app/closing_box.h"
#include "app/dialogs.h"
#include "app/lang.h"
#include "app/path_text.h"
#include "app/post_gate.h"
#include "app/vorelin_app.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"
#include "runs/run_session.h"

namespace {

class ProgressPoster final : public vorelin::RunObserver {
public:
    explicit ProgressPoster(VorelinApp& app) : app_(app) {}
    void progress(std::size_t current, std::size_t total) override { app_._update_progress(current, total); }
    void progress_within(std::size_t current, std::size_t total, double fraction) override {
        app_._update_progress_within(current, total, fraction);
    }

private:
    VorelinApp& app_;
};

}  // namespace

vorelin::FileList VorelinApp::_collect_files(const QString& folder) const {
    return vorelin::collect_files(to_path(folder));
}

void VorelinApp::_update_progress(std::size_t current, std::size_t total) {
    const double percent =
        total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100.0 : 0.0;
    gate_->post([this, percent] { progress_var.set(percent); });
    // The language is looked up when the text is shown: a switch during the run applies from the next file.
    gate_->post([this, current, total] {
        status_label->setText(
            fill(LANG.at(lang)["processing"], {QString::number(current), QString::number(total)}));
    });
}

void VorelinApp::_update_progress_within(std::size_t current, std::size_t total, double fraction) {
    // The status line stays per file; the core sends these a few times a second at most.
    const double percent = (static_cast<double>(current) + fraction) / static_cast<double>(total) * 100.0;
    gate_->post([this, percent] { progress_var.set(percent); });
}

void VorelinApp::_do_encrypt(QString run_lang, QString key_text, QString folder) {
    _do_run(vorelin::RunMode::encrypt, std::move(run_lang), std::move(key_text), std::move(folder));
}

void VorelinApp::_do_decrypt(QString run_lang, QString key_text, QString folder) {
    _do_run(vorelin::RunMode::decrypt, std::move(run_lang), std::move(key_text), std::move(folder));
}

void VorelinApp::_do_run(vorelin::RunMode mode, QString run_lang, QString key_text, QString folder) {
    yield_to_window();  // before the run starts its workers, which take this thread's priority
    const LangTable& t =
        LANG.at(run_lang);  // the run's boxes and its closing text keep the starting language
    auto post_box = [this, &run_lang](RunBox box) {
        gate_->post([this, run_lang, box = std::move(box)] {
            show_in_turn(run_lang, [this, box] {
                Dialogs::Box Dialogs::*kind = box.kind == RunBox::Kind::information ? &Dialogs::information
                                              : box.kind == RunBox::Kind::warning   ? &Dialogs::warning
                                                                                    : &Dialogs::error;
                (dialogs().*kind)(root, box.title, box.text);
            });
        });
    };

    try {
        const std::string key_bytes = key_text.trimmed().toStdString();  // UTF-8
        const vorelin::Fernet key(key_bytes);
        ProgressPoster observer(*this);
        const vorelin::RunResult result =
            vorelin::run_session(to_path(folder), mode, key, observer, gate_->stop_flag());
        if (result.end == vorelin::RunResult::End::cancelled) return;  // the window is closing: nothing more

        if (std::optional<RunBox> stopped = stop_box(result, t)) post_box(std::move(*stopped));
        _update_progress(result.total, result.total);
        post_box(closing_box(result, mode, t));
    } catch (...) {
        post_box(run_failure_box(mode, t, std::current_exception()));
    }

    gate_->post([this] { _set_running(false); });
    gate_->post([this] { progress_var.set(0.0); });
    gate_->post([this, ready = t["ready"]] { status_label->setText(ready); });
}
