// Shared pieces of the window tests: a window with its app object, and scripted dialogs that record.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "app/dialogs.h"
#include "app/vorelin_app.h"
#include "support/files.h"
#include "support/unwritable.h"

namespace test {

struct Shown {
    QString kind;  // "information", "warning", "error", "question", "folder"
    QString title;
    QString text;
};

// Replaces the dialogs for its lifetime; every box is recorded instead of shown.
class ScriptedDialogs {
public:
    ScriptedDialogs();
    ~ScriptedDialogs();
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    std::vector<Shown> shown;
    bool answer_yes = true;
    QString folder_answer;                       // empty: the chooser is cancelled
    std::function<void(const Shown&)> on_shown;  // runs after recording, e.g. to snapshot the window
};

// The main window and its one application object, as main makes them.
struct Window {
    QMainWindow main;
    VorelinApp app{&main};
};

// Writes `content` as the whole file at `path`, as the window names it, creating its folders.
void write_file(const QString& path, const QByteArray& content);

// Text colour the key field draws with now.
[[nodiscard]] QString key_colour(const VorelinApp& app);

}  // namespace test
