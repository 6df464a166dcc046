#include "app/looks.h"

#include <QEvent>

#include "app/win95_style.h"

namespace vorelin::gui {

// Edges in the Windows 95 manner: light above and left, dark below and right for a raised face, the other
// way round for a sunken one. Solid per side, since Qt's outset and ridge shade only one side visibly.
QString edge_colours(const QColor& face, bool raised) {
    const QString light = face.lighter(150).name();
    const QString dark = face.darker(150).name();
    return raised ? QStringLiteral("border-color: %1 %2 %2 %1;").arg(light, dark)
                  : QStringLiteral("border-color: %2 %1 %1 %2;").arg(light, dark);
}

QString sunken_border(int width) {
    return QStringLiteral("border-style: solid; border-width: %1px; ").arg(width) +
           edge_colours(QColor(QLatin1String(Win95Style::BG)), false);
}

QFont ui_font(int pixels, bool bold) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QFont key_font(int pixels) {
    QFont font(QStringLiteral("Courier New"));
    font.setPixelSize(pixels);
    font.setStyleHint(QFont::Monospace);
    return font;
}

void register_font_substitutes() {
    // DejaVu first: it holds Latin and Arabic in one face, so a mixed text keeps one look.
    QFont::insertSubstitutions(
        QStringLiteral("MS Sans Serif"),
        {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans Arabic")});
    QFont::insertSubstitutions(QStringLiteral("Courier New"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"),
                                QStringLiteral("Noto Sans Arabic")});
}

QString key_entry_style(const char* colour) {
    return QStringLiteral("QLineEdit#key_entry { background-color: %1; color: %2; %3 }")
        .arg(style_colour(Win95Style::ENTRY_BG), style_colour(colour), sunken_border(2));
}

bool FocusFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && on_focus_in) on_focus_in(event);
    if (event->type() == QEvent::FocusOut && on_focus_out) on_focus_out(event);
    return QObject::eventFilter(watched, event);
}

}  // namespace vorelin::gui
