/*
 * Builds the shown form of a path in one pass, copying separators bare and isolating each name
 * between them.
 */
#include "app/path_text.h"

#include <QDir>

namespace {

constexpr QChar left_to_right_isolate(0x2066);
constexpr QChar first_strong_isolate(0x2068);
constexpr QChar pop_directional_isolate(0x2069);

bool is_separator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

}  // namespace

QString path_text(const QString& shown, const QString& lead) {
    // In the system's own form: Windows users read `\`, also where a path was given with `/`.
    const QString path = QDir::toNativeSeparators(shown);
    QString out;
    // Sixteen extra places hold the outer pair of marks and seven names' pairs; a deeper path just
    // reallocates.
    out.reserve(path.size() + lead.size() + 16);
    out += left_to_right_isolate;
    out += lead;
    qsizetype i = 0;
    while (i < path.size()) {
        // Taking separators here leaves at least one character for the name below, so `//` yields
        // no empty isolate.
        if (is_separator(path[i])) {
            out += path[i++];
            continue;
        }
        qsizetype end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        out += first_strong_isolate;
        out += QStringView(path).sliced(i, end - i);
        out += pop_directional_isolate;
        i = end;
    }
    out += pop_directional_isolate;
    return out;
}
