// The system's own words for one of its error numbers, in the window's language where the system has them.
#pragma once

#include <QString>

// The system's text for `error` (errno; GetLastError() on Windows) in the language `code` ("ar", "en"):
// the C library's translation on Linux (strerror_l), the system's message table on Windows
// (FormatMessageW); where the system has no text in that language, its text as it gives it.
[[nodiscard]] QString system_text(const QString& code, int error);

#ifndef Q_OS_WIN
// The C library's text for `error` in the POSIX locale `locale` ("fr_FR.UTF-8"), or an empty text when that
// locale is not on this system. What system_text asks for each language.
[[nodiscard]] QString system_text_in_locale(const char* locale, int error);
#endif
