// The run worker's side in the window: it runs the core loop on its own thread and posts every visible
// effect.
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QStringList>
#include <exception>

#include "app/dialogs.h"
#include "app/lang.h"
#include "app/post_gate.h"
#include "app/vorelin_app.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"

namespace {

// How many failed files an enc_partial box names; the counts in it cover the rest.
constexpr std::size_t listed_failures = 5;

// Goes through the platform's own form of a name: wide characters on Windows, the bytes of QFile's
// file name encoding elsewhere.
std::filesystem::path to_path(const QString& text) {
#ifdef Q_OS_WIN
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

// The way back from to_path. Its result serves only as box text here, so a name that does not
// decode cleanly affects the display and not the file access.
QString from_path(const std::filesystem::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// Called by the core loop on the worker's thread; it may call straight into the app because
// _update_progress only posts. It holds a reference, so the app must outlive the run.
class ProgressPoster final : public vorelin::RunObserver {
public:
    explicit ProgressPoster(VorelinApp& app) : app_(app) {}
    void progress(std::size_t current, std::size_t total) override { app_._update_progress(current, total); }

private:
    VorelinApp& app_;
};

}  // namespace

std::vector<std::filesystem::path> VorelinApp::_collect_files(const QString& folder) const {
    return vorelin::collect_files(to_path(folder));
}

void VorelinApp::_update_progress(std::size_t current, std::size_t total) {
    // 3 of 8 gives 37.5; a total of 0 gives 0 instead of a division by zero.
    const double percent =
        total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100.0 : 0.0;
    // Values are captured by copy, since the posted call may run after this function has returned.
    gate_->post([this, percent] { progress_var.set(percent); });
    // The language is looked up when the text is shown: a switch during the run applies from the next file.
    gate_->post([this, current, total] {
        status_label->setText(
            fill(LANG.at(lang)["processing"], {QString::number(current), QString::number(total)}));
    });
}

// The texts come by value, so the references that _do_run takes stay valid for the whole run.
void VorelinApp::_do_encrypt(QString run_lang, QString key_text, QString folder) {
    _do_run(vorelin::RunMode::encrypt, run_lang, key_text, folder);
}

void VorelinApp::_do_decrypt(QString run_lang, QString key_text, QString folder) {
    _do_run(vorelin::RunMode::decrypt, run_lang, key_text, folder);
}

// Reads the key, lists the files, runs the loop, posts the boxes and last resets the window. An
// exception inside the try ends in one error box and still reaches the reset; only a cancelled run
// leaves before it.
void VorelinApp::_do_run(vorelin::RunMode mode, const QString& run_lang, const QString& key_text,
                         const QString& folder) {
    using End = vorelin::RunResult::End;
    const bool encrypt = mode == vorelin::RunMode::encrypt;
    const LangTable& t =
        LANG.at(run_lang);  // the run's boxes and its closing text keep the starting language
    // dialogs() and root are used only inside the posted call; the worker just moves the finished
    // title and text into it.
    auto post_box = [this](Dialogs::Box Dialogs::*kind, QString title, QString text) {
        gate_->post([this, kind, title = std::move(title), text = std::move(text)] {
            (dialogs().*kind)(root, title, text);
        });
    };

    try {
        const std::string key_bytes = key_text.trimmed().toStdString();  // UTF-8
        // Built before the folder is walked, so a key that makes it throw ends the run with no
        // file touched.
        const vorelin::Fernet key(key_bytes);
        const std::vector<std::filesystem::path> files = _collect_files(folder);
        ProgressPoster observer(*this);
        const vorelin::RunResult result = vorelin::run_folder(mode, key, files, observer, gate_->stop_flag());
        if (result.end == End::cancelled) return;  // the window is closing: nothing more is shown

        if (result.end == End::key_error) {
            post_box(&Dialogs::error, t["error"], t["key_error"]);
        } else if (result.end == End::file_error) {
            // Without a recorded failure, the box names the file where the run stopped and leaves
            // the reason empty.
            const QString path =
                from_path(result.failures.empty() ? result.stopped_at : result.failures.front().path);
            const QString reason =
                result.failures.empty() ? QString() : QString::fromStdString(result.failures.front().reason);
            post_box(&Dialogs::error, t["error"], fill(t["file_error"], {path, reason}));
        }
        // Sets the bar to 100 whatever the last report was; with no files it stays at 0.
        _update_progress(result.total, result.total);

        const QString total = QString::number(result.total);
        const QString done = QString::number(result.done);
        if (encrypt && result.failures.empty()) {
            post_box(&Dialogs::information, t["enc_btn"], fill(t["enc_done"], {done}));
        } else if (encrypt) {
            QStringList listed;
            // With 12 failures the box gives the count 12 and lists the first five, one per line.
            for (std::size_t i = 0; i < result.failures.size() && i < listed_failures; ++i) {
                listed << QStringLiteral("%1: %2").arg(from_path(result.failures[i].path),
                                                       QString::fromStdString(result.failures[i].reason));
            }
            post_box(&Dialogs::warning, t["enc_btn"],
                     fill(t["enc_partial"],
                          {done, QString::number(result.failures.size()), listed.join(QLatin1Char('\n'))}));
        } else if (result.end != End::completed) {
            // Tested before the skipped count, so a decryption that ended early is told as done
            // out of total even if it also skipped files.
            post_box(&Dialogs::warning, t["dec_btn"], fill(t["dec_stopped"], {done, total}));
        } else if (result.skipped > 0) {
            post_box(&Dialogs::information, t["dec_btn"],
                     fill(t["dec_partial"], {done, QString::number(result.skipped)}));
        } else {
            post_box(&Dialogs::information, t["dec_btn"], fill(t["dec_done"], {done}));
        }
    } catch (const std::exception& e) {
        post_box(&Dialogs::error, t["error"],
                 fill(t[encrypt ? "enc_error" : "dec_error"], {QString::fromStdString(e.what())}));
    } catch (...) {
        // An exception that left the thread's function would end the process, so what is not a
        // std::exception is caught too.
        post_box(&Dialogs::error, t["error"],
                 fill(t[encrypt ? "enc_error" : "dec_error"], {QStringLiteral("unexpected failure")}));
    }

    gate_->post([this] { _set_running(false); });
    gate_->post([this] { progress_var.set(0.0); });
    // The closing text is copied now, in the starting language, unlike the progress text, which is
    // looked up when shown.
    gate_->post([this, ready = t["ready"]] { status_label->setText(ready); });
}
