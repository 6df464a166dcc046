/*
 * Turns the outcome of an encryption or decryption run into the message boxes the user sees, with
 * every sentence looked up in a LangTable. A run that returned a RunResult goes through stop_box,
 * which yields an error box only for certain endings, and closing_box, which sums up counts,
 * failures and leftovers. A run that threw goes through run_failure_box instead. All three lean on
 * reason_text for the wording of a single Reason and on small helpers that shorten lists and
 * format paths. Nothing here keeps state: each box is built from the arguments alone.
 */
#include "app/closing_box.h"

#include <QStringList>
#include <new>
#include <vector>

#include "app/lang.h"
#include "app/path_text.h"
#include "app/system_text.h"
#include "keys/fernet.h"
#include "runs/file_walk.h"
#include "runs/folder_lock.h"
#include "runs/run_session.h"

namespace {

using Code = vorelin::Reason::Code;
using End = vorelin::RunResult::End;

// How many files or folders a box names; its counts cover the rest.
constexpr std::size_t listed_items = 5;

QString shown(const std::filesystem::path& path) {
    return path_text(from_path(path));
}

QString number(std::size_t n) {
    return QString::number(n);
}

// The first few of `items`, one "path: reason" a line.
QString listed(const LangTable& t, const std::vector<vorelin::FileFailure>& items) {
    QStringList lines;
    // With 7 items this gives 5 lines, with 2 it gives 2. Callers pass the full count beside the
    // list, so the cut does not hide how many there were.
    for (std::size_t i = 0; i < items.size() && i < listed_items; ++i)
        lines << fill(t["path_reason"], {shown(items[i].path), reason_text(t, items[i].reason)});
    // Joining puts breaks only between lines, so the text ends without a newline and an empty
    // `items` gives an empty string.
    return lines.join(QLatin1Char('\n'));
}

// The first few of `items`, one path a line.
QString listed_paths(const std::vector<vorelin::FileFailure>& items) {
    QStringList lines;
    for (std::size_t i = 0; i < items.size() && i < listed_items; ++i) lines << shown(items[i].path);
    return lines.join(QLatin1Char('\n'));
}

// Picks out the items with one code, in their original order. They are copies, so the list can be
// passed to listed_paths like any other.
std::vector<vorelin::FileFailure> passed_over(const vorelin::RunResult& result, Code code) {
    std::vector<vorelin::FileFailure> items;
    for (const vorelin::FileFailure& item : result.passed_over)
        if (item.reason.code == code) items.push_back(item);
    return items;
}

// The name a reason carries, as a path stands in a text.
QString detail(const vorelin::Reason& reason) {
    return path_text(from_path(reason.detail));
}

// Gives the LangTable key for a malformed key, not the text itself; the caller still has to look
// it up.
const char* key_text_key(vorelin::KeyFormatError::Why why) {
    switch (why) {
        case vorelin::KeyFormatError::Why::empty:
            return "key_empty";
        case vorelin::KeyFormatError::Why::not_32_bytes:
            return "key_length";
        case vorelin::KeyFormatError::Why::not_base64:
            return "key_alphabet";
    }
    return "key_length";
}

}  // namespace

// Words one reason. Codes fall into three groups: a fixed sentence, a sentence filled with the
// system's text for `reason.error`, and a sentence filled with the name in `reason.detail`; some
// take both. A new code needs a case here, or it reads as an unexpected failure.
QString reason_text(const LangTable& t, const vorelin::Reason& reason) {
    switch (reason.code) {
        case Code::system:
            return system_text(t.code(), reason.error);
        case Code::changed:
            return t["changed_during_run"];
        case Code::not_regular:
            return t["reason_not_regular"];
        case Code::too_large:
            return t["too_large"];
        case Code::too_large_for_memory:
            return t["reason_too_large_for_memory"];
        case Code::no_private_room:
            return t["reason_no_private_room"];
        case Code::out_of_memory:
            return t["reason_out_of_memory"];
        case Code::not_a_token:
            return t["reason_not_a_token"];
        case Code::already_encrypted:
            return t["reason_already_encrypted"];
        case Code::bad_token:
            return t["reason_bad_token"];
        case Code::other_file_system:
            return t["reason_other_fs"];
        case Code::crypto_failure:
            return t["reason_crypto"];
        case Code::lock_taken_over:
            return t["reason_lock_taken_over"];
        case Code::unexpected:
            return t["unexpected_failure"];
        case Code::making_failed:
            return fill(t["reason_making_failed"], {system_text(t.code(), reason.error)});
        case Code::writing_failed:
            return fill(t["reason_writing_failed"], {system_text(t.code(), reason.error)});
        case Code::naming_failed:
            return fill(t["reason_naming_failed"], {system_text(t.code(), reason.error)});
        case Code::syncing_failed:
            return fill(t["reason_syncing_failed"], {system_text(t.code(), reason.error)});
        case Code::moving_in_failed:
            return fill(t["reason_moving_in_failed"], {system_text(t.code(), reason.error)});
        case Code::moved_in_after_failure:
            return fill(t["reason_moved_in"], {system_text(t.code(), reason.error)});
        case Code::temporary_no_file:
            return t["temporary_no_file"];
        case Code::temporary_not_made:
            return t["temporary_not_made"];
        case Code::rolled_back:
            return t["reason_rolled_back"];
        case Code::chain_finished:
            return t["reason_chain_finished"];
        case Code::chain_new_in_place:
            return t["reason_chain_new_in_place"];
        case Code::old_not_put_back:
            return fill(t["reason_old_not_put_back"], {detail(reason), system_text(t.code(), reason.error)});
        case Code::second_name_kept:
            return fill(t["reason_second_name_kept"], {detail(reason), system_text(t.code(), reason.error)});
        case Code::old_copy_kept:
            return fill(t["reason_old_copy_kept"], {detail(reason), system_text(t.code(), reason.error)});
        case Code::not_removed:
            return fill(t["reason_not_removed"], {system_text(t.code(), reason.error)});
        case Code::old_for_next_run_to_put_back:
            return fill(t["reason_old_for_next_run_to_put_back"], {detail(reason)});
        case Code::old_for_next_run_to_remove:
            return fill(t["reason_old_for_next_run_to_remove"], {detail(reason)});
        case Code::new_content_of:
            return fill(t["reason_new_content_of"], {detail(reason)});
        case Code::chain_record:
            return t["reason_chain_record"];
        case Code::old_copy_unmatched:
            return fill(t["reason_old_copy_unmatched"], {detail(reason)});
        // The error text comes first and the name second here, the reverse of old_not_put_back and
        // the other cases that take both. The order has to match the placeholders of the sentence.
        case Code::kept_in_temporary:
            return fill(t["reason_kept_in_temporary"], {system_text(t.code(), reason.error), detail(reason)});
    }
    return t["unexpected_failure"];
}

// An empty result means that this ending calls for no error box. A run whose lock was taken over
// is left out on purpose, even when it ended as a file error, because closing_box words that case
// as a warning.
std::optional<RunBox> stop_box(const vorelin::RunResult& result, const LangTable& t) {
    if (result.end == End::key_error) return RunBox{RunBox::Kind::error, t["error"], t["key_error"]};
    // `ended_at` is optional, so it is tested before the reason behind it is read.
    if (result.end == End::file_error && result.ended_at &&
        result.ended_at->reason.code != Code::lock_taken_over) {
        return RunBox{
            RunBox::Kind::error, t["error"],
            fill(t["file_error"], {shown(result.ended_at->path), reason_text(t, result.ended_at->reason)})};
    }
    return std::nullopt;
}

RunBox closing_box(const vorelin::RunResult& result, vorelin::RunMode mode, const LangTable& t) {
    const bool encrypt = mode == vorelin::RunMode::encrypt;
    const QString done = number(result.done);
    const std::size_t plain = result.count(Code::not_a_token);
    // Holds for decryption only, and only when the file it ended at is known, since the text below
    // names that file.
    const bool stopped = !encrypt && result.end != End::completed && result.ended_at;
    RunBox box{RunBox::Kind::information, t[encrypt ? "enc_btn" : "dec_btn"], {}};

    // The outcome. A decryption that could not reach some files is not "completed", whatever it did.
    if (result.ended_at && result.ended_at->reason.code == Code::lock_taken_over) {
        box.kind = RunBox::Kind::warning;
        // The lock concerns a folder, so the box shows the parent of the file the run ended at:
        // for /data/a/b.txt it names /data/a.
        box.text = fill(
            t["run_taken_over"],
            {done, number(result.total), shown(std::filesystem::path(result.ended_at->path).parent_path())});
    } else if (encrypt && result.failures.empty()) {
        box.text = fill(t["enc_done"], {done});
    } else if (encrypt) {
        box.kind = RunBox::Kind::warning;
        box.text = fill(t["enc_partial"], {done, number(result.failures.size()), listed(t, result.failures)});
    } else if (stopped) {
        // Tested before the failures, so a run that both stopped and missed files opens with the
        // stop; the missed files follow in their own paragraph.
        box.kind = RunBox::Kind::warning;
        box.text = fill(t["dec_stopped"], {done, number(result.total), shown(result.ended_at->path)});
    } else if (!result.failures.empty()) {
        box.kind = RunBox::Kind::warning;
        // Gives only the number done. With 8 done, 2 failures and 3 plain files, this sentence
        // says 8, and the paragraphs added below give the 2 with their reasons and then the 3.
        box.text = fill(t["dec_incomplete"], {done});
    } else if (plain > 0) {
        box.text = fill(t["dec_partial"], {done, number(plain)});
    } else {
        box.text = fill(t["dec_done"], {done});
    }

    // Each further fact, a paragraph of its own.
    const auto add = [&box](const QString& paragraph) { box.text += QStringLiteral("\n\n") + paragraph; };
    // The same key just decrypted the files before: the file it stopped at is the fault, not the key.
    if (stopped && result.end == End::key_error && result.done > 0) add(t["dec_stopped_hint"]);
    // Decryption only: the partial text of an encryption already carries its count and list of
    // failures.
    if (!encrypt && !result.failures.empty()) {
        box.kind = RunBox::Kind::warning;
        add(fill(t["dec_unreached"], {number(result.failures.size()), listed(t, result.failures)}));
    }
    // Without failures, the dec_partial sentence has already given this number, so it is added
    // only where dec_incomplete was chosen instead.
    if (!encrypt && plain > 0 && !stopped && !result.failures.empty())
        add(fill(t["dec_plain_left"], {number(plain)}));
    if (const std::size_t repeated = result.count(Code::already_encrypted); repeated > 0)
        add(fill(t["enc_repeated"], {number(repeated)}));
    // Paths without reasons are enough, because every item listed here has the same code and the
    // paragraph itself states it.
    if (const auto mounts = passed_over(result, Code::other_file_system); !mounts.empty())
        add(fill(t["other_fs"], {number(mounts.size()), listed_paths(mounts)}));
    if (!result.recovered.empty())
        add(fill(t["recovered"], {number(result.recovered.size()), listed_paths(result.recovered)}));
    // Raises the box to a warning even after a run without failures: an encryption that did every
    // file but left one temporary keeps its enc_done text under a warning.
    if (!result.temporaries_left.empty()) {
        box.kind = RunBox::Kind::warning;
        add(fill(t["temporaries_left"],
                 {number(result.temporaries_left.size()), listed(t, result.temporaries_left)}));
    }
    return box;
}

// `failure` must hold an exception, since rethrowing a null pointer is undefined.
RunBox run_failure_box(vorelin::RunMode mode, const LangTable& t, const std::exception_ptr& failure) {
    const char* during = mode == vorelin::RunMode::encrypt ? "enc_error" : "dec_error";
    RunBox box{RunBox::Kind::error, t["error"], {}};
    try {
        // Rethrowing lets the handlers sort the failure by type. They are tried from top to
        // bottom, so a type derived from another one listed here has to stand above it.
        std::rethrow_exception(failure);
    } catch (const vorelin::FolderGone& gone) {
        box.text = fill(t["folder_gone"], {shown(gone.folder())});
    } catch (const vorelin::FolderRefused& refused) {
        // The folder was swapped for one the guard refuses after it was chosen.
        const bool system = refused.refusal().why == vorelin::GuardRefusal::Why::system_folder;
        // Every refusal other than a system folder gets the guard_program text.
        box.text = fill(t[system ? "guard_system" : "guard_program"], {shown(refused.refusal().folder)});
    } catch (const vorelin::FolderInUse& busy) {
        const bool run = busy.holder() == vorelin::FolderInUse::Holder::run;
        box.text = fill(t[run ? "folder_busy" : "folder_locked"], {shown(busy.folder())});
    } catch (const vorelin::KeyFormatError& e) {
        box.text = fill(t[during], {t[key_text_key(e.why())]});
    } catch (const vorelin::FileError& e) {
        // Filled twice: the inner call joins path and reason, and the outer one sets that line
        // into the sentence for the mode.
        box.text = fill(t[during], {fill(t["path_reason"], {shown(e.path()), reason_text(t, e.reason())})});
    } catch (const std::bad_alloc&) {
        box.text = fill(t[during], {t["reason_out_of_memory"]});
    } catch (const vorelin::CryptoError&) {
        box.text = fill(t[during], {t["reason_crypto"]});
    } catch (...) {
        // Takes whatever matched no handler above, including types not derived from
        // std::exception, so the user still gets a box.
        box.text = fill(t[during], {t["unexpected_failure"]});
    }
    return box;
}
