/*
 * Holds the program's texts in Arabic and English and puts values into them. Each LangTable turns
 * its UTF-8 literals into QStrings under short keys, and LANG maps a language code to its table. A
 * caller picks the table with LANG.at, a text with operator[], and passes it through fill when it
 * has numbered places such as "{0}". Going the other way, code() finds a table's language by its
 * address, so it works only for the tables that LANG itself owns. Keys are checked only at run
 * time, so a text added to one language must be added to the other under the same key.
 */
#include "app/lang.h"

#include <QRegularExpression>
#include <stdexcept>

// Takes the entries as plain pairs of literals, so a table can be written out as one braced list,
// as LANG does below. Nothing is compared between tables here: a key left out of one language goes
// unnoticed until operator[] is asked for it while that language is in use.
LangTable::LangTable(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& [key, text] : entries) {
        // The keys are also put in a list of their own, in the order the entries are written,
        // beside the lookup by key in texts_. Both are filled in the same pass, so a change that
        // adds texts elsewhere has to add to both or they no longer agree.
        keys_.emplace_back(key);
        // The literals are bytes, and an Arabic letter takes two of them in UTF-8, so the decoding
        // must be named: read as Latin-1, each such letter would come out as two wrong characters.
        // This relies on the compiler keeping the literals in UTF-8. Decoding once here also lets
        // operator[] hand out a reference instead of building a string on each call.
        texts_.emplace(key, QString::fromUtf8(text));
    }
}

// Unlike the operator of std::map, this one never adds an entry: it is const, and a key that is
// not there throws. The reference points into the table and lives as long as it does. For the
// tables of LANG that is the whole run, which is why _set_key can keep a reference to its table in
// a box that waits its turn. If the window switches language meanwhile, that box still reads the
// table it was made with.
const QString& LangTable::operator[](std::string_view key) const {
    // One search serves both the check and the result. The key must match exactly, including case:
    // "ready" is found, "Ready" is not.
    const auto it = texts_.find(key);
    // A misspelt key is a mistake in the program and not something the user can cause, so it
    // throws with the key in the message instead of showing an empty label. Callers often choose
    // between two keys, as _start_run does with enc_error and dec_error, so a wrong one may show
    // up only on the rarer path. The key is copied into a std::string because a string_view cannot
    // be added to a literal directly.
    if (it == texts_.end()) throw std::out_of_range("no text for key " + std::string(key));
    return it->second;
}

// Lets code that was handed only a table learn which language it speaks. The failure callback in
// _start_run does this to get the system's error text in the language of the box around it. The
// result refers to the key inside LANG, so it stays valid as long as LANG does. LANG must be fully
// built before the call, so this has no place in a constructor or in the static initialisation of
// another source file.
const QString& LangTable::code() const {
    // The loop must bind by reference. With a plain auto, each pair would be copied: the address
    // of the copied table would never equal this, and the returned code would refer to a local
    // that is gone after the return. With two languages a walk over the map costs next to nothing.
    for (const auto& [code, table] : LANG)
        if (&table == this) return code;
    // Reached by a table that is not an element of LANG, even one with the same texts. A copy such
    // as "LangTable t = LANG.at(lang)" has an address of its own and ends here, so tables are to
    // be passed on by reference.
    throw std::logic_error("a language table outside LANG");
}

// Asks for a key without the exception that operator[] throws. Both search texts_ in the same way,
// so a key reported here can be read from the same table. It speaks for this table alone and says
// nothing about the other language.
bool LangTable::contains(std::string_view key) const {
    return texts_.find(key) != texts_.end();
}

// Arabic texts are stored in reading order, without direction marks: shaping is Qt's business.
// {2} is used by enc_partial, for its list of failed files, by dec_stopped, for the file it stopped at, and
// by run_taken_over, for the folder. enc_repeated, other_fs, dec_unreached, dec_plain_left, dec_stopped_hint,
// recovered and temporaries_left are whole texts set below a run's closing text when they apply.
// changed_during_run, temporary_*, reason_* and key_* are the program's own reasons, said inside other texts
// (closing_box.cpp).
const std::map<QString, LangTable> LANG = {
    {QStringLiteral("ar"),
     LangTable{
         {"title", "Vorelin - أداة تشفير الملفات"},
         {"lang_btn", "English"},
         {"title_bar", "فوريلين - أداة تشفير الملفات"},
         {"key_frame", "المفتاح"},
         {"gen_key", "توليد مفتاح جديد"},
         {"copy_key", "نسخ المفتاح"},
         {"paste_key", "لصق المفتاح"},
         {"key_placeholder", "أدخل المفتاح هنا أو قم بتوليده أولاً..."},
         {"folder_frame", "المجلد"},
         {"choose_folder", "اختر المجلد..."},
         {"no_folder", "لم يتم اختيار مجلد"},
         {"enc_btn", "تشفير المجلد بالكامل"},
         {"dec_btn", "فك تشفير المجلد"},
         {"status", "الحالة"},
         {"ready", "جاهز"},
         {"generating", "جاري توليد المفتاح..."},
         {"key_generated", "تم توليد المفتاح بنجاح! انسخه واحفظه في مكان آمن."},
         {"key_copied", "تم نسخ المفتاح إلى الحاضعة."},
         {"key_pasted", "تم لصق المفتاح من الحاضعة."},
         {"folder_selected", "مجلد محدد: {0}"},
         {"select_folder", "يرجى اختيار مجلد أولاً."},
         {"enter_key", "يرجى إدخال المفتاح أولاً."},
         {"confirm_enc",
          "هل أنت متأكد من تشفير هذا المجلد؟\n\n{0}\n\nتحذير: احفظ المفتاح في مكان آمن قبل المتابعة!"},
         {"confirm_dec", "هل أنت متأكد من فك تشفير هذا المجلد؟\n\n{0}"},
         {"processing", "جاري المعالجة... ({0}/{1})"},
         {"enc_done", "تم التشفير بنجاح!\n\nعدد الملفات: {0}"},
         {"enc_partial",
          "انتهى التشفير مع أخطاء.\n\nعدد الملفات المشفرة: {0}\nعدد الملفات التي لم تُشفَّر: {1}\n\nأول الملفات "
          "التي فشلت:\n{2}"},
         {"dec_done", "تم فك التشفير بنجاح!\n\nعدد الملفات: {0}"},
         {"dec_stopped", "توقف فك التشفير قبل إتمامه عند الملف:\n{2}\n\nالملفات التي فُك تشفيرها: {0} من {1}"},
         {"dec_partial", "تم فك التشفير.\n\nعدد الملفات: {0}\nملفات غير مشفرة تُركت كما هي: {1}"},
         {"dec_incomplete",
          "انتهى فك التشفير، لكن تعذر الوصول إلى بعض الملفات والمجلدات.\n\nالملفات التي فُك تشفيرها: {0}"},
         {"dec_plain_left", "ملفات غير مشفرة تُركت كما هي: {0}"},
         {"dec_stopped_hint",
          "فُك تشفير الملفات التي قبله بهذا المفتاح، فهذا الملف تالف أو مشفر بمفتاح آخر. انقله خارج "
          "المجلد، ثم ابدأ فك التشفير من جديد ليتابع مع الملفات التي بعده."},
         {"error", "خطأ"},
         {"enc_error", "حدث خطأ أثناء التشفير:\n{0}"},
         {"dec_error", "حدث خطأ أثناء فك التشفير:\n{0}"},
         {"key_error", "المفتاح غير صحيح! لا يمكن فك التشفير."},
         {"file_error", "تعذرت قراءة ملف أو كتابته، وتوقف فك التشفير عنده:\n\n{0}\n{1}"},
         {"run_taken_over",
          "تولّت عملية أخرى هذا المجلد، إذ لم تجدّد هذه العملية قفلها عليه في الوقت المناسب، فتوقفت. الملفات "
          "المنجزة: {0} من {1}، وبقيت الملفات الأخرى على حالها.\n\n{2}"},
         {"reason_lock_taken_over", "تولّت عملية أخرى هذا المجلد"},
         {"path_reason", "{0}: {1}"},
         {"changed_during_run", "غيّره برنامج آخر أثناء التشغيل"},
         {"reason_not_regular", "ليس ملفاً عادياً"},
         {"reason_too_large_for_memory", "أكبر من أن تتسع له الذاكرة"},
         {"reason_no_private_room",
          "لا مكان لمحتواه المفكوك خارج المجلد حتى يُتحقق من رمزه (قرص المجلد لا يعرف الملفات المؤقتة بلا "
          "اسم)"},
         {"reason_out_of_memory", "نفدت الذاكرة"},
         {"reason_not_a_token", "غير مشفر"},
         {"reason_already_encrypted", "مشفر بهذا المفتاح من قبل"},
         {"reason_bad_token", "لا يمكن فك تشفيره بهذا المفتاح"},
         {"reason_other_fs", "على قرص أو نظام ملفات آخر"},
         {"reason_crypto", "تعطلت مكتبة التشفير"},
         {"reason_making_failed", "{0} (أثناء إنشاء محتواه الجديد)"},
         {"reason_writing_failed", "{0} (أثناء كتابة محتواه الجديد)"},
         {"reason_naming_failed", "{0} (أثناء تسمية محتواه الجديد بجانبه)"},
         {"reason_syncing_failed", "{0} (أثناء حفظ محتواه الجديد على القرص)"},
         {"reason_moving_in_failed", "{0} (أثناء نقل محتواه الجديد إلى مكانه)"},
         {"reason_moved_in", "{0}؛ اختفى الملف بعد فشل الاستبدال، فوُضع محتواه الجديد مكانه"},
         {"reason_kept_in_temporary",
          "{0}؛ ربما فقد الملف محتواه مع فشل الاستبدال: محتواه الجديد محفوظ في {1}"},
         {"key_empty", "المفتاح فارغ."},
         {"key_length",
          "يجب أن يكون المفتاح 44 حرفاً بترميز base64 الآمن للروابط (32 بايت)، وأن ينتهي بـ \"=\"."},
         {"key_alphabet", "المفتاح ليس بترميز base64 صالح وآمن للروابط."},
         {"unexpected_failure", "عطل غير متوقع"},
         {"enc_repeated", "ملفات مشفرة بهذا المفتاح من قبل وتُركت كما هي: {0}"},
         {"other_fs", "مجلدات على قرص أو نظام ملفات آخر لم يُدخل إليها ولم يُمس منها شيء ({0}):\n{1}"},
         {"recovered", "ملفات قطع عطلٌ أو انقطاعٌ للكهرباء استبدالها في تشغيل سابق، وأُعيدت كاملة ({0}):\n{1}"},
         {"temporaries_left", "ملفات مؤقتة بقيت في المجلد ولم يُزلها هذا التشغيل ({0}):\n{1}"},
         {"temporary_no_file", "ملفه ليس بجانبه"},
         {"temporary_not_made", "لم يُصنع من ملفه بهذا المفتاح"},
         {"too_large",
          "أكبر مما يتسع له هذا القرص: نظام ملفاته لا يحمل ملفًا بهذا الحجم (FAT32: حتى 4 غيغابايت)"},
         {"reason_rolled_back", "استبدال قطعه عطل أو انقطاع للكهرباء: عاد محتواه القديم"},
         {"reason_chain_finished", "استبدال قطعه عطل أو انقطاع للكهرباء: أُتمّ"},
         {"reason_chain_new_in_place", "استبدال قطعه عطل أو انقطاع للكهرباء: وُضع محتواه الجديد مكانه"},
         {"reason_old_not_put_back", "يحوي المحتوى القديم للملف {0}، وتعذرت إعادته: {1}"},
         {"reason_second_name_kept", "اسم ثانٍ للملف {0}، وتعذرت إزالته: {1}"},
         {"reason_old_copy_kept", "يحوي المحتوى القديم للملف {0}، وتعذرت إزالته: {1}"},
         {"reason_not_removed", "تعذرت إزالته: {0}"},
         {"reason_old_for_next_run_to_put_back", "يحوي المحتوى القديم للملف {0}، ليعيده التشغيل التالي"},
         {"reason_old_for_next_run_to_remove", "يحوي المحتوى القديم للملف {0}، ليزيله التشغيل التالي"},
         {"reason_new_content_of", "المحتوى الجديد للملف {0}"},
         {"reason_chain_record", "سجل ذلك الاستبدال"},
         {"reason_old_copy_unmatched",
          "يحوي المحتوى القديم للملف {0}، واسم الملف يحوي محتوى لم يُصنع منه بهذا المفتاح"},
         {"dec_unreached", "ملفات ومجلدات تعذر الوصول إليها وبقيت كما هي ({0}):\n{1}"},
         {"guard_system",
          "لا يمكن تشفير هذا المجلد أو فك تشفيره: إنه جذر النظام أو أحد مجلدات نظام التشغيل أو يقع داخل "
          "أحدها، وتغييره يوقف الحاسوب عن العمل.\n\n{0}"},
         {"guard_program",
          "لا يمكن تشفير هذا المجلد أو فك تشفيره: إنه يحوي ملفات هذا البرنامج نفسه، ولن يعود البرنامج قادراً "
          "على العمل لفك تشفيره.\n\n{0}"},
         {"confirm_enc_home",
          "هذا هو مجلد المنزل الخاص بك. تشفير مجلد المنزل بالكامل يشفّر أيضاً إعدادات سطح المكتب نفسها وبيانات "
          "البرامج التي تستخدمها، فلا تعمل حتى يُفك تشفيره.\n\nهل أنت متأكد من تشفير هذا "
          "المجلد؟\n\n{0}\n\nتحذير: احفظ المفتاح في مكان آمن قبل المتابعة!"},
         {"folder_busy",
          "تعمل عملية أخرى بالفعل على هذا المجلد أو على مجلد داخله أو مجلد يحويه. لم يتغير أي ملف.\n\n{0}"},
         {"folder_locked",
          "برنامج آخر يقفل هذا المجلد. لم يتغير أي ملف. أغلق ذلك البرنامج ثم حاول مرة أخرى.\n\n{0}"},
         {"folder_gone",
          "هذا المجلد لم يعد موجوداً: ربما أُزيل القرص الذي يحويه، أو نُقل المجلد أو حُذف. لم يتغير أي "
          "ملف.\n\n{0}"},
         {"about", "حول"},
         {"about_msg",
          "Vorelin - أداة تشفير الملفات\n\nتشفير AES-128 باستخدام Fernet\n\nPowered by Brakmoor"},
         {"footer", "Powered by Brakmoor"},
     }},
    {QStringLiteral("en"),
     LangTable{
         {"title", "Vorelin - File Encryption Tool"},
         {"lang_btn", "العربية"},
         {"title_bar", "Vorelin - File Encryption Tool"},
         {"key_frame", "Key"},
         {"gen_key", "Generate New Key"},
         {"copy_key", "Copy Key"},
         {"paste_key", "Paste Key"},
         {"key_placeholder", "Enter key here or generate one first..."},
         {"folder_frame", "Folder"},
         {"choose_folder", "Choose Folder..."},
         {"no_folder", "No folder selected"},
         {"enc_btn", "Encrypt Entire Folder"},
         {"dec_btn", "Decrypt Folder"},
         {"status", "Status"},
         {"ready", "Ready"},
         {"generating", "Generating key..."},
         {"key_generated", "Key generated successfully! Copy and save it somewhere safe."},
         {"key_copied", "Key copied to clipboard."},
         {"key_pasted", "Key pasted from clipboard."},
         {"folder_selected", "Selected: {0}"},
         {"select_folder", "Please select a folder first."},
         {"enter_key", "Please enter a key first."},
         {"confirm_enc",
          "Are you sure you want to encrypt this folder?\n\n{0}\n\nWarning: Save the key somewhere safe "
          "before proceeding!"},
         {"confirm_dec", "Are you sure you want to decrypt this folder?\n\n{0}"},
         {"processing", "Processing... ({0}/{1})"},
         {"enc_done", "Encryption completed!\n\nFiles processed: {0}"},
         {"enc_partial",
          "Encryption finished with errors.\n\nFiles encrypted: {0}\nFiles not encrypted: {1}\n\nFirst files "
          "that failed:\n{2}"},
         {"dec_done", "Decryption completed!\n\nFiles processed: {0}"},
         {"dec_stopped",
          "Decryption stopped before the end, at the file:\n{2}\n\nFiles decrypted: {0} of {1}"},
         {"dec_partial",
          "Decryption completed.\n\nFiles decrypted: {0}\nFiles left as they were (not encrypted): {1}"},
         {"dec_incomplete",
          "Decryption finished, but some files and folders could not be reached.\n\nFiles decrypted: {0}"},
         {"dec_plain_left", "Files left as they were (not encrypted): {0}"},
         {"dec_stopped_hint",
          "The files before it decrypted with this key, so this file is damaged or was encrypted "
          "with another key. Move it out of the folder, and a new decryption goes on past it."},
         {"error", "Error"},
         {"enc_error", "An error occurred during encryption:\n{0}"},
         {"dec_error", "An error occurred during decryption:\n{0}"},
         {"key_error", "Invalid key! Decryption failed."},
         {"file_error", "A file could not be read or written; decryption stopped there:\n\n{0}\n{1}"},
         {"run_taken_over",
          "Another run took this folder over, as this run could not renew its lock on it in time, and this "
          "run "
          "stopped. Files done: {0} of {1}; the others keep their content.\n\n{2}"},
         {"reason_lock_taken_over", "another run took this folder over"},
         {"path_reason", "{0}: {1}"},
         {"changed_during_run", "changed by another program during the run"},
         {"reason_not_regular", "not a regular file"},
         {"reason_too_large_for_memory", "too large to be held in memory"},
         {"reason_no_private_room",
          "no room outside the folder for its plaintext until its token is checked (the folder's drive has "
          "no nameless temporary files)"},
         {"reason_out_of_memory", "out of memory"},
         {"reason_not_a_token", "not encrypted"},
         {"reason_already_encrypted", "already encrypted with this key"},
         {"reason_bad_token", "cannot be decrypted with this key"},
         {"reason_other_fs", "on another drive or file system"},
         {"reason_crypto", "the cipher library failed"},
         {"reason_making_failed", "{0} (making its new content)"},
         {"reason_writing_failed", "{0} (writing its new content)"},
         {"reason_naming_failed", "{0} (naming its new content beside it)"},
         {"reason_syncing_failed", "{0} (making its new content durable)"},
         {"reason_moving_in_failed", "{0} (moving its new content in)"},
         {"reason_moved_in",
          "{0}; the file was gone after the failed replacement, and its new content was put in its place"},
         {"reason_kept_in_temporary",
          "{0}; the file may have lost its content with the failed replacement: its new content is kept in "
          "{1}"},
         {"key_empty", "The key is empty."},
         {"key_length", "The key must be 44 characters of URL-safe base64 (32 bytes), ending in \"=\"."},
         {"key_alphabet", "The key is not valid URL-safe base64."},
         {"unexpected_failure", "unexpected failure"},
         {"enc_repeated", "Files already encrypted with this key, left as they were: {0}"},
         {"other_fs", "Folders on another drive or file system, not entered and left untouched ({0}):\n{1}"},
         {"recovered",
          "Files whose replacement a crash or a power cut cut off in an earlier run, put back whole "
          "({0}):\n{1}"},
         {"temporaries_left", "Temporary files left in the folder that this run did not remove ({0}):\n{1}"},
         {"temporary_no_file", "its file is not beside it"},
         {"temporary_not_made", "not made from its file with this key"},
         {"too_large",
          "too large for this drive: its file system holds no file this large (FAT32: up to 4 GiB)"},
         {"reason_rolled_back", "a replacement cut off by a crash or a power cut: its old content is back"},
         {"reason_chain_finished", "a replacement cut off by a crash or a power cut: finished"},
         {"reason_chain_new_in_place",
          "a replacement cut off by a crash or a power cut: its new content is in place"},
         {"reason_old_not_put_back", "holds the old content of {0}, which could not be put back: {1}"},
         {"reason_second_name_kept", "a second name of {0}, which could not be removed: {1}"},
         {"reason_old_copy_kept", "holds the old content of {0}, and could not be removed: {1}"},
         {"reason_not_removed", "could not be removed: {0}"},
         {"reason_old_for_next_run_to_put_back",
          "holds the old content of {0}, for the next run to put back"},
         {"reason_old_for_next_run_to_remove", "holds the old content of {0}, for the next run to remove"},
         {"reason_new_content_of", "the new content of {0}"},
         {"reason_chain_record", "the record of that replacement"},
         {"reason_old_copy_unmatched",
          "holds the old content of {0}; the file's name holds content not made from it under this key"},
         {"dec_unreached", "Files and folders that could not be reached, left as they were ({0}):\n{1}"},
         {"guard_system",
          "This folder cannot be encrypted or decrypted: it is the system's root or one of the operating "
          "system's own folders, or lies inside one, and changing it would stop the computer from "
          "working.\n\n{0}"},
         {"guard_program",
          "This folder cannot be encrypted or decrypted: it holds this program's own files, and the program "
          "could no longer run to decrypt it.\n\n{0}"},
         {"confirm_enc_home",
          "This is your home folder. Encrypting the whole home folder also encrypts the desktop's own "
          "settings and the data of the programs you use, which stop working until it is decrypted.\n\nAre "
          "you sure you want to encrypt this folder?\n\n{0}\n\nWarning: Save the key somewhere safe before "
          "proceeding!"},
         {"folder_busy",
          "Another run is already working on this folder, on a folder inside it or on a folder around it. No "
          "file was changed.\n\n{0}"},
         {"folder_locked",
          "Another program holds a lock on this folder. No file was changed. Close that program and try "
          "again.\n\n{0}"},
         {"folder_gone",
          "This folder is no longer there: the drive that held it may have been removed, or the folder moved "
          "or deleted. No file was changed.\n\n{0}"},
         {"about", "About"},
         {"about_msg",
          "Vorelin - File Encryption Tool\n\nAES-128 encryption using Fernet\n\nPowered by Brakmoor"},
         {"footer", "Powered by Brakmoor"},
     }},
};

// Replaces each "{n}" with the value at position n, counted from 0. The number decides and not the
// order in the text, so a translation may move its places freely: dec_stopped names {2} before {0}
// and {1}. A place that appears twice gets the same value twice. Only a single digit between
// braces counts, so at most ten values can be used, and "{10}" or "{x}" stays as written. Values
// without a place in the text are dropped silently.
QString fill(const QString& text, const QStringList& values) {
    // One pass, so a value that itself holds "{1}" is never filled in again.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\d)\\}"));
    QString out;
    // The position in text up to which everything has been copied to out. It counts in text and
    // not in out, since the two drift apart as soon as a value is longer or shorter than the three
    // characters of its place.
    qsizetype last = 0;
    // Finds the places from left to right without overlap, and searches only text. The values go
    // straight to out, so nothing they contain is ever searched.
    auto it = placeholder.globalMatch(text);
    // For "Processing... ({0}/{1})" with the values 3 and 10, the first turn copies the 15
    // characters before {0}, adds "3" and sets last to 18. The second copies the "/" at 18, adds
    // "10" and sets last to 22. The closing ")" is left for the line after the loop, giving
    // "Processing... (3/10)".
    while (it.hasNext()) {
        const auto m = it.next();
        // The pattern captures exactly one digit, so the conversion cannot fail, overflow or turn
        // negative. Only the upper bound needs a check before the list is read.
        const auto index = m.captured(1).toInt();
        // The second argument of mid is a length and not an end position, hence the subtraction.
        // It is 0 when two places touch or the text begins with one, and then nothing is added.
        out += text.mid(last, m.capturedStart() - last);
        // A place with no value keeps its braces: "{0}: {1}" with the single value "a" becomes "a:
        // {1}". So a call that passes too few values shows in the box and does not read past the
        // end of the list. An empty value is still a value, and its place simply disappears.
        out += index < values.size() ? values[index] : m.captured(0);
        // Moves past the closing brace. Without this step the next turn would copy the place
        // itself, and the text before it, into the result again.
        last = m.capturedEnd();
    }
    // Adds what follows the last place. A text without places is copied whole here, since last is
    // still 0, and a text that ends in a place adds nothing.
    out += text.mid(last);
    return out;
}
