#include <locale.h>
#include <string.h>

#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/system_text.h"

namespace {

// The C library looks its catalogue up by the locale's language, so any Arabic locale that is installed
// serves; the user's own comes first.
const char* const arabic_locales[] = {"ar_EG.UTF-8", "ar_SA.UTF-8", "ar_AE.UTF-8", "ar_MA.UTF-8",
                                      "ar_DZ.UTF-8", "ar_JO.UTF-8", "ar_LB.UTF-8", "ar_TN.UTF-8"};

std::string users_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

QString system_text_in_locale(const char* locale, int error) {
    // LC_CTYPE too: the C library converts its translation into that category's character set, which would
    // be ASCII, with "?" for every other letter, under the C locale's.
    const locale_t loc = newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, locale, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return {};
    // strerror_l's text lives until the locale is freed: copied first.
    const QString text = QString::fromUtf8(strerror_l(error, loc));
    freelocale(loc);
    return text;
}

QString system_text(const QString& code, int error) {
    if (code == QLatin1String("ar")) {
        const std::string own = users_locale();
        if (own.rfind("ar", 0) == 0) {
            if (QString text = system_text_in_locale(own.c_str(), error); !text.isEmpty()) return text;
        }
        for (const char* locale : arabic_locales) {
            if (QString text = system_text_in_locale(locale, error); !text.isEmpty()) return text;
        }
    }
    // English, whatever the user's own locale: the C library's untranslated texts are its English ones.
    if (QString text = system_text_in_locale("C", error); !text.isEmpty()) return text;
    return QString::fromStdString(std::system_category().message(error));
}
