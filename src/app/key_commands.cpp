// The key panel's commands: generate on a background thread, copy, paste.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <memory>

#include "app/dialogs.h"
#include "app/lang.h"
#include "app/post_gate.h"
#include "app/vorelin_app.h"
#include "app/win95_style.h"
#include "app/window_widgets.h"
#include "keys/fernet.h"

void VorelinApp::_generate_key() {
    status_label->setText(LANG.at(lang)["generating"]);
    QCoreApplication::processEvents();  // draws the text before the work starts
    // Counted like a run, so the window's teardown waits for the few microseconds a key takes. Without a
    // thread the key is made here: it takes no longer than starting one.
    start_background(
        gate_, [this] { do_gen(); }, [this](int) { do_gen(); });
}

void VorelinApp::do_gen() {
    // Runs on a background thread (on this one when the system has none to give): it touches no widget.
    std::string key;
    try {
        key = vorelin::Fernet::generate_key();
    } catch (...) {
        return;  // no key, no post: the status line keeps its text until another action writes it
    }
    gate_->post([this, text = QString::fromStdString(key)] { _set_key(text); });
}

void VorelinApp::_set_key(const QString& key) {
    const LangTable& t = LANG.at(lang);
    key_var.set(key);
    _set_key_color(Win95Style::ENTRY_FG);
    status_label->setText(t["ready"]);
    show_in_turn(lang, [this, &t] { dialogs().information(root, t["status"], t["key_generated"]); });
}

void VorelinApp::_copy_key() {
    const QString text = key_var.get();
    if (text.isEmpty() || text == LANG.at(lang)["key_placeholder"]) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    // Asks clipboard managers to keep the key out of their history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
#ifdef Q_OS_WIN
    data->setData(QStringLiteral(
                      "application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\""),
                  QByteArray(4, '\0'));
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\""),
                  QByteArray(4, '\0'));
#endif
    clipboard->setMimeData(data.release());  // the clipboard takes ownership
    status_label->setText(LANG.at(lang)["key_copied"]);
}

void VorelinApp::_paste_key() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Text only: Qt counts a list of links (a file copied in a file manager) as text too.
    if (data == nullptr || !data->hasFormat(QStringLiteral("text/plain"))) return;
    key_var.set(data->text());
    _set_key_color(Win95Style::ENTRY_FG);
    status_label->setText(LANG.at(lang)["key_pasted"]);
}
