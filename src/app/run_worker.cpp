// The run worker's side in the window: it runs the core loop on its own thread and posts every visible
// effect.
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QStringList>
#include <exception>
#include <utility>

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

// How many failed files an enc_partial box names; the counts in it cover the rest.
constexpr std::size_t listed_failures = 5;

using Cause = vorelin::FileFailure::Cause;

// The reason in the run's language where it is the program's own, else the system's words.
QString reason_text(const LangTable& t, const vorelin::FileFailure& failure) {
    if (failure.cause == Cause::changed) return t["changed_during_run"];
    if (failure.cause == Cause::temporary_no_file) return t["temporary_no_file"];
    if (failure.cause == Cause::temporary_not_made) return t["temporary_not_made"];
    if (failure.cause == Cause::too_large) return t["too_large"];
    return QString::fromStdString(failure.reason);
}

// The first few of `failures`, one "path: reason" a line.
QString listed(const LangTable& t, const std::vector<vorelin::FileFailure>& failures) {
    QStringList lines;
    for (std::size_t i = 0; i < failures.size() && i < listed_failures; ++i)
        lines << QStringLiteral("%1: %2").arg(path_text(from_path(failures[i].path)),
                                              reason_text(t, failures[i]));
    return lines.join(QLatin1Char('\n'));
}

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
    using End = vorelin::RunResult::End;
    const bool encrypt = mode == vorelin::RunMode::encrypt;
    const LangTable& t =
        LANG.at(run_lang);  // the run's boxes and its closing text keep the starting language
    auto post_box = [this, &run_lang](Dialogs::Box Dialogs::*kind, QString title, QString text) {
        gate_->post([this, run_lang, kind, title = std::move(title), text = std::move(text)] {
            show_in_turn(run_lang, [this, kind, title, text] { (dialogs().*kind)(root, title, text); });
        });
    };

    try {
        const std::string key_bytes = key_text.trimmed().toStdString();  // UTF-8
        const vorelin::Fernet key(key_bytes);
        ProgressPoster observer(*this);
        const vorelin::RunResult result =
            vorelin::run_session(to_path(folder), mode, key, observer, gate_->stop_flag());
        if (result.end == End::cancelled) return;  // the window is closing: nothing more is shown

        if (result.end == End::key_error) {
            post_box(&Dialogs::error, t["error"], t["key_error"]);
        } else if (result.end == End::file_error) {
            post_box(&Dialogs::error, t["error"],
                     fill(t["file_error"],
                          {path_text(from_path(result.ended_at->path)), reason_text(t, *result.ended_at)}));
        }
        _update_progress(result.total, result.total);

        const QString total = QString::number(result.total);
        const QString done = QString::number(result.done);
        QString text;
        Dialogs::Box Dialogs::*kind = &Dialogs::information;
        if (encrypt && result.failures.empty()) {
            text = fill(t["enc_done"], {done});
        } else if (encrypt) {
            kind = &Dialogs::warning;
            text = fill(t["enc_partial"],
                        {done, QString::number(result.failures.size()), listed(t, result.failures)});
        } else if (result.end != End::completed) {
            kind = &Dialogs::warning;
            text = fill(t["dec_stopped"], {done, total, path_text(from_path(result.ended_at->path))});
        } else if (const std::size_t plain = result.count(Cause::not_a_token); plain > 0) {
            text = fill(t["dec_partial"], {done, QString::number(plain)});
        } else {
            text = fill(t["dec_done"], {done});
        }
        // Each further fact is one whole text of its own, set below the outcome.
        if (!encrypt && !result.failures.empty()) {
            kind = &Dialogs::warning;
            text += QStringLiteral("\n\n") +
                    fill(t["dec_unreached"],
                         {QString::number(result.failures.size()), listed(t, result.failures)});
        }
        if (const std::size_t repeated = result.count(Cause::already_encrypted); repeated > 0)
            text += QStringLiteral("\n\n") + fill(t["enc_repeated"], {QString::number(repeated)});
        std::vector<vorelin::FileFailure> mounts;
        for (const vorelin::FileFailure& item : result.passed_over)
            if (item.cause == Cause::other_file_system) mounts.push_back(item);
        if (!mounts.empty()) {
            QStringList names;
            for (std::size_t i = 0; i < mounts.size() && i < listed_failures; ++i)
                names << path_text(from_path(mounts[i].path));
            text += QStringLiteral("\n\n") +
                    fill(t["other_fs"], {QString::number(mounts.size()), names.join(QLatin1Char('\n'))});
        }
        if (!result.recovered.empty()) {
            QStringList names;
            for (std::size_t i = 0; i < result.recovered.size() && i < listed_failures; ++i)
                names << path_text(from_path(result.recovered[i].path));
            text += QStringLiteral("\n\n") + fill(t["recovered"], {QString::number(result.recovered.size()),
                                                                   names.join(QLatin1Char('\n'))});
        }
        if (!result.temporaries_left.empty()) {
            kind = &Dialogs::warning;
            text += QStringLiteral("\n\n") +
                    fill(t["temporaries_left"], {QString::number(result.temporaries_left.size()),
                                                 listed(t, result.temporaries_left)});
        }
        post_box(kind, t[encrypt ? "enc_btn" : "dec_btn"], text);
    } catch (const vorelin::FolderGone& gone) {
        post_box(&Dialogs::error, t["error"], fill(t["folder_gone"], {path_text(from_path(gone.folder()))}));
    } catch (const vorelin::FolderRefused& refused) {
        // The folder was swapped for one the guard refuses after it was chosen.
        const bool system = refused.refusal().why == vorelin::GuardRefusal::Why::system_folder;
        post_box(&Dialogs::error, t["error"],
                 fill(t[system ? "guard_system" : "guard_program"],
                      {path_text(from_path(refused.refusal().folder))}));
    } catch (const vorelin::FolderInUse& busy) {
        const bool run = busy.holder() == vorelin::FolderInUse::Holder::run;
        post_box(&Dialogs::error, t["error"],
                 fill(t[run ? "folder_busy" : "folder_locked"], {path_text(from_path(busy.folder()))}));
    } catch (const vorelin::FileError& e) {
        const QString reason =
            path_text(from_path(e.path())) + QStringLiteral(": ") + QString::fromStdString(e.reason());
        post_box(&Dialogs::error, t["error"], fill(t[encrypt ? "enc_error" : "dec_error"], {reason}));
    } catch (const std::exception& e) {
        post_box(&Dialogs::error, t["error"],
                 fill(t[encrypt ? "enc_error" : "dec_error"], {QString::fromStdString(e.what())}));
    } catch (...) {
        post_box(&Dialogs::error, t["error"],
                 fill(t[encrypt ? "enc_error" : "dec_error"], {QStringLiteral("unexpected failure")}));
    }

    gate_->post([this] { _set_running(false); });
    gate_->post([this] { progress_var.set(0.0); });
    gate_->post([this, ready = t["ready"]] { status_label->setText(ready); });
}
