// Fonts, style sheets and the focus hook shared by the window's building and its handlers.
#pragma once

#include <QColor>
#include <QFont>
#include <QLatin1String>
#include <QObject>
#include <QString>
#include <functional>

class QEvent;

namespace vorelin::gui {

// Asks for "MS Sans Serif" at `pixels` (sizes are pixels: one pixel per point, on any screen).
[[nodiscard]] QFont ui_font(int pixels, bool bold);
// Asks for "Courier New" at `pixels`.
[[nodiscard]] QFont key_font(int pixels);
// Where the Windows families are missing, stand-ins that also carry Arabic glyphs; idempotent.
void register_font_substitutes();

// A palette colour as style sheet text.
[[nodiscard]] inline QLatin1String style_colour(const char* colour) {
    return QLatin1String(colour);
}

// Style sheet edge colours of a raised or sunken border around a face of colour `face`.
[[nodiscard]] QString edge_colours(const QColor& face, bool raised);
// A sunken border of `width` on the window's grey, as a style sheet fragment.
[[nodiscard]] QString sunken_border(int width);

// Style sheet of the key field with its text in `colour`.
[[nodiscard]] QString key_entry_style(const char* colour);

// Forwards a field's focus events to one replaceable handler each.
class FocusFilter : public QObject {
public:
    using QObject::QObject;
    std::function<void(QEvent*)> on_focus_in;
    std::function<void(QEvent*)> on_focus_out;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vorelin::gui
