#include "app/lang.h"

#include <QRegularExpression>
#include <stdexcept>

LangTable::LangTable(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& [key, text] : entries) {
        keys_.emplace_back(key);
        texts_.emplace(key, QString::fromUtf8(text));
    }
}

const QString& LangTable::operator[](std::string_view key) const {
    const auto it = texts_.find(key);
    if (it == texts_.end()) throw std::out_of_range("no text for key " + std::string(key));
    return it->second;
}

bool LangTable::contains(std::string_view key) const {
    return texts_.find(key) != texts_.end();
}

// Arabic texts are stored in reading order, without direction marks: shaping is Qt's business.
// {2} is used by enc_partial alone, for its list of failed files.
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
         {"dec_stopped", "توقف فك التشفير قبل إتمامه.\n\nالملفات التي فُك تشفيرها: {0} من {1}"},
         {"dec_partial", "تم فك التشفير.\n\nعدد الملفات: {0}\nملفات غير مشفرة تُركت كما هي: {1}"},
         {"error", "خطأ"},
         {"enc_error", "حدث خطأ أثناء التشفير:\n{0}"},
         {"dec_error", "حدث خطأ أثناء فك التشفير:\n{0}"},
         {"key_error", "المفتاح غير صحيح! لا يمكن فك التشفير."},
         {"file_error", "تعذرت قراءة ملف أو كتابته، وتوقف فك التشفير عنده:\n\n{0}\n{1}"},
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
         {"dec_stopped", "Decryption stopped before the end.\n\nFiles decrypted: {0} of {1}"},
         {"dec_partial",
          "Decryption completed.\n\nFiles decrypted: {0}\nFiles left as they were (not encrypted): {1}"},
         {"error", "Error"},
         {"enc_error", "An error occurred during encryption:\n{0}"},
         {"dec_error", "An error occurred during decryption:\n{0}"},
         {"key_error", "Invalid key! Decryption failed."},
         {"file_error", "A file could not be read or written; decryption stopped there:\n\n{0}\n{1}"},
         {"about", "About"},
         {"about_msg",
          "Vorelin - File Encryption Tool\n\nAES-128 encryption using Fernet\n\nPowered by Brakmoor"},
         {"footer", "Powered by Brakmoor"},
     }},
};

QString fill(const QString& text, const QStringList& values) {
    // One pass, so a value that itself holds "{1}" is never filled in again.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\d)\\}"));
    QString out;
    qsizetype last = 0;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const auto index = m.captured(1).toInt();
        out += text.mid(last, m.capturedStart() - last);
        out += index < values.size() ? values[index] : m.captured(0);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}
