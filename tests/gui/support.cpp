/*
 * Replaces the shared dialog callbacks with recorders that answer from preset fields, and gives
 * the tests file-writing and colour-reading helpers.
 */
#include "support.h"

#include <QLineEdit>
#include <string_view>

#include "app/path_text.h"

namespace test {

ScriptedDialogs::ScriptedDialogs() {
    auto record = [this](const char* kind) {
        return [this, kind](QWidget*, const QString& title, const QString& text) {
            shown.push_back({QString::fromLatin1(kind), title, text});
            // The reference points into the vector, so it holds only until another box is
            // recorded.
            if (on_shown) on_shown(shown.back());
        };
    };
    Dialogs& d = dialogs();
    d.information = record("information");
    d.warning = record("warning");
    d.error = record("error");
    d.ask_yes_no = [this](QWidget*, const QString& title, const QString& text) {
        shown.push_back({QStringLiteral("question"), title, text});
        if (on_shown) on_shown(shown.back());
        // Read after the hook, which can therefore still change this answer.
        return answer_yes;
    };
    d.choose_folder = [this](QWidget*) {
        shown.push_back({QStringLiteral("folder"), QString(), QString()});
        return folder_answer;
    };
}

ScriptedDialogs::~ScriptedDialogs() {
    // Restores the standard set, not whatever was installed before, so instances must not nest.
    dialogs() = Dialogs::standard();
}

void write_file(const QString& path, const QByteArray& content) {
    // The explicit size keeps embedded zero bytes.
    write_file(to_path(path),
               std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
}

QString key_colour(const VorelinApp& app) {
    // An unshown widget may not have its style applied to the palette yet.
    app.key_entry->ensurePolished();
    return app.key_entry->palette().color(QPalette::Text).name();
}

}  // namespace test
