// The boxes that end a run, worked out from the run's result, its mode and its language table alone.
#pragma once

#include <QString>
#include <exception>
#include <optional>

#include "runs/file_error.h"
#include "runs/folder_run.h"

class LangTable;

// One message box of a run, as the run worker hands it to the dialogs.
struct RunBox {
    enum class Kind { information, warning, error };
    Kind kind = Kind::information;
    QString title;
    QString text;

    friend bool operator==(const RunBox&, const RunBox&) = default;
};

// A reason in the language of `t`: the program's own from the table, the system's in the system's words for
// that language where it has them, else as it gives them.
[[nodiscard]] QString reason_text(const LangTable& t, const vorelin::Reason& reason);

// The error box that comes before the closing box when a decryption stopped at a file: key_error for a token
// it could not decrypt, file_error for a file it could not read or write. Nothing for any other end.
[[nodiscard]] std::optional<RunBox> stop_box(const vorelin::RunResult& result, const LangTable& t);

// The box that closes a run that ran: its outcome first, then each further fact as a paragraph of its own.
// It says "completed" only when every file was done.
[[nodiscard]] RunBox closing_box(const vorelin::RunResult& result, vorelin::RunMode mode, const LangTable& t);

// The error box of a run that failed as a whole with `failure` (a malformed key, a folder another run holds,
// no memory, ...).
[[nodiscard]] RunBox run_failure_box(vorelin::RunMode mode, const LangTable& t,
                                     const std::exception_ptr& failure);
