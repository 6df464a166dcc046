#include <windows.h>

#include <QString>
#include <system_error>

#include "app/system_text.h"

namespace {

// The message table's text for `error` in `language`, or an empty text where the system has none in it.
QString message_in(DWORD error, LANGID language) {
    wchar_t* buffer = nullptr;
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (size == 0 || buffer == nullptr) return {};
    QString text = QString::fromWCharArray(buffer, static_cast<qsizetype>(size)).trimmed();
    LocalFree(buffer);
    return text;
}

}  // namespace

QString system_text(const QString& code, int error) {
    const auto number = static_cast<DWORD>(error);
    const LANGID wanted = code == QLatin1String("ar") ? MAKELANGID(LANG_ARABIC, SUBLANG_DEFAULT)
                                                      : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    if (QString text = message_in(number, wanted); !text.isEmpty()) return text;
    // Without the language's pack installed: the system's own choice of language.
    if (QString text = message_in(number, 0); !text.isEmpty()) return text;
    return QString::fromStdString(std::system_category().message(error));
}
