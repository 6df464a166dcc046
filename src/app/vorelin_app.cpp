/*
 * Builds the main window of a program that encrypts or decrypts a folder with a key, and wires its
 * controls to VorelinApp's actions. The constructor builds the widgets, then fixes the menu bar's
 * height, then applies the language. Each section builder appends its panel to the vertical layout
 * already installed on the parent it is given, so the call order in _build_ui is the order on
 * screen. TextVar and DoubleVar stand between plain values and the key field and progress bar. The
 * destructor waits on gate_ for a run in progress before the members go.
 */
#include "app/vorelin_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTranslator>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "app/lang.h"
#include "app/looks.h"
#include "app/post_gate.h"
#include "app/share_row_layout.h"
#include "app/win95_style.h"
#include "app/window_widgets.h"
#include "runs/file_walk.h"
#include "runs/folder_run.h"

using vorelin::gui::style_colour;
using vorelin::gui::ui_font;

namespace {

// Absolute: Qt would otherwise right-align a text that starts in Arabic; the window mirrors nothing.
constexpr Qt::Alignment left_anchor = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter;

// A frame that only holds other widgets: plain background, no border.
QFrame* plain_frame(QWidget* parent, const QString& name, const char* background) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // A style sheet also reaches the frame's descendants, and a QLabel is a QFrame, so the object
    // name in the selector is what keeps this background off the labels inside. The name must
    // therefore differ from those of the widgets below it.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border: none; }")
                             .arg(name, style_colour(background)));
    return frame;
}

// A ridged group frame (2 wide: a raised line over a sunken one) with an inner padding of 8.
QFrame* group_frame(QWidget* parent, const QString& name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    // A Box frame draws its two lines from the Light and Dark roles, so these two colours are the
    // ridge. The Window colour shows only because autoFillBackground is turned on below.
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(Win95Style::FRAME_BG)));
    palette.setColor(QPalette::Light, QColor(QStringLiteral("#ffffff")));
    palette.setColor(QPalette::Dark, QColor(QLatin1String(Win95Style::BORDER_DARK)));
    frame->setPalette(palette);
    frame->setAutoFillBackground(true);
    frame->setFrameStyle(QFrame::Box | QFrame::Raised);
    // A Box frame is twice the line width plus the mid-line width on each side: 2 * 1 + 0 = 2.
    frame->setLineWidth(1);
    frame->setMidLineWidth(0);
    // The panel builders get this layout back with static_cast<QVBoxLayout*>, which checks nothing
    // at run time, so its type cannot be changed here alone.
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(8, 8, 8, 8);  // inside the frame's own 2
    layout->setSpacing(0);
    return frame;
}

// What varies from button to button in make_button. Callers fill it by position, so the order of
// the members matters: a padding can be given only after both hover colours, with nullptr for one
// that is not wanted, as the two run buttons do for active_text.
struct ButtonLook {
    const char* face;
    const char* text;
    int border;
    const char* active_face = nullptr;  // none: no change under the pointer
    const char* active_text = nullptr;
    QString padding = QStringLiteral("3px 8px");
};

// The whole look is one style sheet tied to the object name. A hover rule is added only for a
// colour that is not null, and it carries :enabled, so a disabled button does not react to the
// pointer.
QPushButton* make_button(QWidget* parent, const QString& name, const ButtonLook& look, const QFont& font) {
    auto* button = new vorelin::gui::Win95Button(parent, look.border);
    button->setObjectName(name);
    button->setFont(font);
    // Focus by Tab only, so a click leaves the focus in the key field.
    button->setFocusPolicy(Qt::TabFocus);
    // Enter and Return press a focused button too, not only Space; outside a dialog Qt does this only for
    // auto-default buttons. The window has no default button, so Enter elsewhere presses nothing.
    button->setAutoDefault(true);
    // Each arg() call fills the lowest numbers still open: the first takes %1 to %3, the border
    // %4, the last %5 to %7. The padding is therefore %5 although it stands after %6 in the text.
    // What edge_colours returns must end its own declarations, since no semicolon follows %6.
    QString sheet = QStringLiteral(
                        "QPushButton#%1 { background-color: %2; color: %3; border-style: solid;"
                        " border-width: %4px; %6 padding: %5; outline: none; }"
                        "QPushButton#%1:pressed { %7 }")
                        .arg(name, style_colour(look.face), style_colour(look.text))
                        .arg(look.border)
                        .arg(look.padding, vorelin::gui::edge_colours(QColor(QLatin1String(look.face)), true),
                             vorelin::gui::edge_colours(QColor(QLatin1String(look.face)), false));
    if (look.active_face) {
        sheet += QStringLiteral("QPushButton#%1:hover:enabled { background-color: %2; }")
                     .arg(name, style_colour(look.active_face));
    }
    if (look.active_text) {
        sheet += QStringLiteral("QPushButton#%1:hover:enabled { color: %2; }")
                     .arg(name, style_colour(look.active_text));
    }
    sheet += QStringLiteral("QPushButton#%1:disabled { color: #808080; }").arg(name);
    button->setStyleSheet(sheet);
    return button;
}

// Label can be another class, as for status_label; a QLabel type selector in a style sheet matches
// subclasses of QLabel too. PlainText keeps characters such as < in a text from being read as
// markup.
template <typename Label = QLabel>
Label* make_label(QWidget* parent, const QString& name, const char* fg, const char* bg, const QFont& font,
                  Qt::Alignment alignment) {
    auto* label = new Label(parent);
    label->setObjectName(name);
    label->setFont(font);
    label->setAlignment(alignment);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("QLabel#%1 { color: %2; background-color: %3; border: none; }")
                             .arg(name, style_colour(fg), style_colour(bg)));
    return label;
}

}  // namespace

// Reads straight from the field, so it follows what the user types. Without a bound field the
// result is empty, the same as for an empty field.
QString TextVar::get() const {
    return field_ ? field_->text() : QString();
}

// Without a bound field the text is dropped: unlike DoubleVar::set, this stores nothing that could
// be shown later.
void TextVar::set(const QString& text) {
    if (field_) field_->setText(text);
}

// Going through set() makes the bar show at once a value that was set before it was bound.
void DoubleVar::bind(vorelin::gui::RunBar* bar) {
    bar_ = bar;
    set(value_);
}

// The bar counts in hundredths, so 12.34 becomes 1234 and 100.0 becomes 10000, the end of its
// range. Rounding matters: 0.29 * 100.0 comes out just below 29 in binary, and a bare cast would
// give 28.
void DoubleVar::set(double value) {
    value_ = value;
    if (bar_) bar_->show_value(static_cast<int>(std::lround(value * 100.0)));
}

// gate_ is built from post_target_'s raw pointer, so post_target_ has to be initialised first; the
// order of the member declarations decides that, not this list. lang must be set before _build_ui,
// which looks up the window title with it, and _fix_menu_bar_height measures the menu bar that
// _build_ui creates.
VorelinApp::VorelinApp(QMainWindow* main_window)
    : root(main_window),
      lang(QStringLiteral("ar")),
      selected_folder(std::nullopt),
      running(false),
      post_target_(std::make_unique<QObject>()),
      gate_(std::make_shared<PostGate>(post_target_.get())) {
    vorelin::gui::register_font_substitutes();
    _build_ui();
    _fix_menu_bar_height();
    _apply_lang();
}

// std::_Exit runs no destructors and no exit handlers, so a run that is still going after the five
// seconds never sees the members it uses destroyed under it. The process reports status 0 in that
// case too.
VorelinApp::~VorelinApp() {
    // A run checks the stop flag between files and between chunks, so it is normally back well within a
    // second. Should the disk hang, leave without it: each file is replaced whole or not at all, the same as
    // after a kill.
    if (!gate_->stop_and_wait(std::chrono::seconds(5))) std::_Exit(0);
}

void VorelinApp::_build_ui() {
    root->setWindowTitle(LANG.at(lang)["title"]);
    root->setObjectName(QStringLiteral("root"));
    root->setStyleSheet(
        QStringLiteral("QMainWindow#root { background-color: %1; }").arg(style_colour(Win95Style::BG)));
    root->setMinimumSize(540, 520);
    _set_icon();

    _menubar = new QMenuBar(root);
    _menubar->setObjectName(QStringLiteral("_menubar"));
    // Keeps the menu bar inside the window on platforms that would move it to a global bar, where
    // neither these colours nor the fixed height would apply.
    _menubar->setNativeMenuBar(false);
    _menubar->setStyleSheet(QStringLiteral("QMenuBar { background-color: %1; color: %2; }"
                                           "QMenuBar::item { background: transparent; padding: 2px 6px; }"
                                           "QMenuBar::item:selected { background-color: %3; color: %4; }")
                                .arg(style_colour(Win95Style::BG), style_colour(Win95Style::FG),
                                     style_colour(Win95Style::TITLE_BG), style_colour(Win95Style::TITLE_FG)));
    _help_menu = new QMenu(_menubar);
    _help_menu->setObjectName(QStringLiteral("_help_menu"));
    _help_menu->setTearOffEnabled(false);
    _help_menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; color: %2; }")
                                  .arg(style_colour(Win95Style::BG), style_colour(Win95Style::FG)));
    // The action is created without a text; only its handler is settled here.
    _help_menu->addAction(QString(), [this] { _show_about(); });
    _menubar->addMenu(_help_menu);
    root->setMenuBar(_menubar);

    auto* central = new QWidget(root);
    central->setObjectName(QStringLiteral("central"));
    auto* central_layout = new QVBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    root->setCentralWidget(central);

    // The margin of 6 lies round main_area alone. The footer goes straight into central_layout and
    // so reaches the window's edges. With its stretch of 1, this part takes the spare height and
    // the footer stays at the bottom.
    QFrame* main_area = plain_frame(central, QStringLiteral("main_area"), Win95Style::BG);
    auto* outer = new QVBoxLayout;
    outer->setContentsMargins(6, 6, 6, 6);
    outer->addWidget(main_area);
    central_layout->addLayout(outer, 1);

    // Must be installed before the builders run: they fetch it through main_area's layout() and
    // would otherwise get a null pointer.
    auto* stack = new QVBoxLayout(main_area);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    _build_title_bar(main_area);
    _build_key_frame(main_area);
    _build_folder_frame(main_area);
    _build_action_frame(main_area);
    _build_progress_frame(main_area);
    // Takes up the height left under the last panel, so the panels stay together at the top when
    // the window grows.
    stack->addStretch(1);

    // Tab walks the controls in reading order, top to bottom and left to right, so the language button in
    // the title bar comes first: someone who cannot read the start language reaches it with one key, and the
    // first focus at start lands on it rather than on the key field, whose focus-in would take the
    // placeholder away before anyone saw it.
    QWidget* const chain[] = {lang_btn,      key_entry,  gen_key_btn, copy_key_btn,
                              paste_key_btn, choose_btn, enc_btn,     dec_btn};
    // setTabOrder links one pair at a time, so the pairs have to be set in chain order, from
    // lang_btn to key_entry up to enc_btn to dec_btn. The controls must all exist by now, which is
    // why this follows the builders.
    for (std::size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);

    _build_footer(central);

    // A folder dropped anywhere on the window is chosen as the chooser would choose it.
    folder_drop_ = new vorelin::gui::FolderDrop(root);
    // running is read each time the filter asks, not when the lambda is made, so a drop is refused
    // for just as long as a run lasts.
    folder_drop_->allowed = [this] { return !running; };
    folder_drop_->take = [this](const QString& path) { _take_folder(path); };
    root->setAcceptDrops(true);
    root->installEventFilter(folder_drop_);
    // Qt calls the filter installed last first, so folder_drop_ sees the field's events before
    // key_focus_, which _build_key_frame installed earlier. Swapping the two installations would
    // reverse that.
    key_entry->installEventFilter(folder_drop_);  // takes links before the field would paste them as text
}

void VorelinApp::_fix_menu_bar_height() {
    // The Arabic texts are drawn with a fallback font of other line metrics, so the menu bar would be a few
    // pixels lower in one language and move every panel at each switch: it keeps the taller height.
    int height = 0;
    // The size hint depends on the title in place, so each language's title is really set before
    // measuring. The loop leaves the menu titled from the last table, so the text that is to stay
    // must be set afterwards.
    for (const auto& [code, table] : LANG) {
        _help_menu->setTitle(table["about"]);
        height = std::max(height, _menubar->sizeHint().height());
    }
    _menubar->setFixedHeight(height);
}

// Called with true when a run starts and with false when it ends, so that keyboard focus returns
// to the button that started the run. focus_before is the widget that had the focus before the
// start changed anything; the call with false ignores it.
void VorelinApp::_carry_focus_over_run(bool flag, QWidget* focus_before) {
    if (flag) {
        // Only a start from a focused run button is remembered. After a mouse click the focus may
        // still be in key_entry, since a click does not move it to the button; run_started_from_
        // is then null and the end of the run moves nothing.
        const bool on_a_run_button = focus_before == enc_btn || focus_before == dec_btn;
        run_started_from_ = on_a_run_button ? focus_before : nullptr;
        // Where the focus rests once the run has begun. Comparing with it at the end shows whether
        // the user has moved on since; if so, the focus is left alone.
        focus_during_run_ = root->focusWidget();
        return;
    }
    // While a box of the run is open, this sets the focus the window gets back when the box closes.
    if (run_started_from_ && root->focusWidget() == focus_during_run_) {
        // setFocus does nothing on a disabled widget, so the button has to be enabled again before
        // the call with false.
        run_started_from_->setFocus(Qt::OtherFocusReason);
    }
    // Cleared whether or not the focus was moved, so nothing from this run carries over into the
    // next.
    run_started_from_ = nullptr;
    focus_during_run_ = nullptr;
}

void VorelinApp::_set_icon() {
    // Cosmetic: a missing or unreadable icon leaves the platform's default, silently.
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/icon.ico");
    // The icon is looked for beside the program, not in the working directory, so it is found
    // however the program was started.
    if (!QFileInfo::exists(path)) return;
    const QIcon icon(path);
    // A QIcon made from a file name can be non-null even when no image in the file can be read;
    // the list of sizes shows whether there is something to draw.
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) root->setWindowIcon(icon);
}

// The parent must already carry a QVBoxLayout, as the cast is unchecked; the other section
// builders rely on the same.
void VorelinApp::_build_title_bar(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* bar = plain_frame(parent, QStringLiteral("title_bar"), Win95Style::TITLE_BG);
    bar->setFixedHeight(36);
    // Ignored: the bar keeps its height and lends the window no width, whatever its texts.
    bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* bar_layout = new QVBoxLayout(bar);
    // Of the bar's fixed 36, the margins of 2 above and below leave 32 for the row inside.
    bar_layout->setContentsMargins(4, 2, 4, 2);
    QFrame* inner = plain_frame(bar, QStringLiteral("title_inner"), Win95Style::TITLE_BG);
    inner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar_layout->addWidget(inner);
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    _title_label = make_label(inner, QStringLiteral("_title_label"), Win95Style::TITLE_FG,
                              Win95Style::TITLE_BG, ui_font(12, true), Qt::AlignCenter);
    // Ignored, so a long title is cut off instead of pushing lang_btn out or widening the window.
    // The title is centred in the space left of the button, not in the whole bar.
    _title_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    row->addWidget(_title_label, 1);
    row->addSpacing(4);
    lang_btn = make_button(inner, QStringLiteral("lang_btn"),
                           {Win95Style::BTN_BG, Win95Style::BTN_FG, 2, Win95Style::TITLE_BG,
                            Win95Style::TITLE_FG, QStringLiteral("2px 10px")},
                           ui_font(9, true));
    row->addWidget(lang_btn, 0, Qt::AlignVCenter);
    // The connection has no context object, so it lasts as long as the button: this VorelinApp
    // must still exist whenever a click can arrive. The same goes for the other buttons.
    QObject::connect(lang_btn, &QPushButton::clicked, [this] { _toggle_lang(); });

    stack->addWidget(bar);
    stack->addSpacing(6);
}

void VorelinApp::_build_key_frame(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* panel = group_frame(parent, QStringLiteral("key_panel"));
    auto* panel_layout = static_cast<QVBoxLayout*>(panel->layout());

    _key_frame_label = make_label(panel, QStringLiteral("_key_frame_label"), Win95Style::FG,
                                  Win95Style::FRAME_BG, ui_font(9, true), left_anchor);
    panel_layout->addWidget(_key_frame_label);

    QFrame* key_row = plain_frame(panel, QStringLiteral("key_row"), Win95Style::FRAME_BG);
    auto* key_row_layout = new QHBoxLayout(key_row);
    key_row_layout->setContentsMargins(0, 0, 0, 0);
    key_row_layout->setSpacing(0);
    // Starts from an unbound variable; it is bound below, once key_entry exists.
    key_var = TextVar();
    key_entry = new QLineEdit(key_row);
    key_entry->setObjectName(QStringLiteral("key_entry"));
    key_entry->setFont(vorelin::gui::key_font(9));
    key_entry->setLayoutDirection(Qt::LeftToRight);  // a key is Latin text, also in the Arabic window
    key_entry->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    key_entry->setStyleSheet(vorelin::gui::key_entry_style(Win95Style::ENTRY_FG));
    // Whatever the clipboard or the keyboard gives is kept whole; a line edit cuts at 32,767 by default.
    key_entry->setMaxLength(std::numeric_limits<int>::max());
    key_var.bind(key_entry);
    // The filter is a child of key_entry and is deleted with it, so key_focus_ must not be deleted
    // separately.
    key_focus_ = new vorelin::gui::FocusFilter(key_entry);
    key_entry->installEventFilter(key_focus_);
    key_row_layout->addWidget(key_entry, 1);
    key_row_layout->addSpacing(4);
    panel_layout->addSpacing(4);
    panel_layout->addWidget(key_row);

    QFrame* button_row = plain_frame(panel, QStringLiteral("key_button_row"), Win95Style::FRAME_BG);
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    gen_key_btn =
        make_button(button_row, QStringLiteral("gen_key_btn"),
                    {Win95Style::BTN_BG, Win95Style::BTN_FG, 2, Win95Style::TITLE_BG, Win95Style::TITLE_FG},
                    ui_font(9, true));
    copy_key_btn = make_button(button_row, QStringLiteral("copy_key_btn"),
                               {Win95Style::BTN_BG, Win95Style::BTN_FG, 2}, ui_font(9, false));
    paste_key_btn = make_button(button_row, QStringLiteral("paste_key_btn"),
                                {Win95Style::BTN_BG, Win95Style::BTN_FG, 2}, ui_font(9, false));
    buttons->addWidget(gen_key_btn);
    buttons->addSpacing(4);
    buttons->addWidget(copy_key_btn);
    buttons->addSpacing(4);
    buttons->addWidget(paste_key_btn);
    // Takes the spare width, so the three buttons keep their own widths at the left edge.
    buttons->addStretch(1);
    QObject::connect(gen_key_btn, &QPushButton::clicked, [this] { _generate_key(); });
    QObject::connect(copy_key_btn, &QPushButton::clicked, [this] { _copy_key(); });
    QObject::connect(paste_key_btn, &QPushButton::clicked, [this] { _paste_key(); });
    panel_layout->addSpacing(6);
    panel_layout->addWidget(button_row);

    stack->addWidget(panel);
    stack->addSpacing(4);
}

void VorelinApp::_build_folder_frame(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* panel = group_frame(parent, QStringLiteral("folder_panel"));
    auto* panel_layout = static_cast<QVBoxLayout*>(panel->layout());

    _folder_frame_label = make_label(panel, QStringLiteral("_folder_frame_label"), Win95Style::FG,
                                     Win95Style::FRAME_BG, ui_font(9, true), left_anchor);
    panel_layout->addWidget(_folder_frame_label);

    QFrame* folder_row = plain_frame(panel, QStringLiteral("folder_row"), Win95Style::FRAME_BG);
    auto* row = new QHBoxLayout(folder_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    choose_btn = make_button(folder_row, QStringLiteral("choose_btn"),
                             {Win95Style::BTN_BG, Win95Style::BTN_FG, 2}, ui_font(9, false));
    row->addWidget(choose_btn, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    folder_label = new QLabel(folder_row);
    folder_label->setObjectName(QStringLiteral("folder_label"));
    folder_label->setFont(ui_font(9, false));
    // A folder name may contain characters such as < or &, which must show as they are and not as
    // markup.
    folder_label->setTextFormat(Qt::PlainText);
    folder_label->setAlignment(left_anchor);
    // Set up by hand and not with make_label, whose sheet says border: none; this label has a
    // sunken edge like an entry field. What sunken_border returns must end with its own semicolon,
    // because the padding follows directly.
    folder_label->setStyleSheet(
        QStringLiteral("QLabel#folder_label { color: %1; background-color: %2; %3 padding: 2px 4px; }")
            .arg(style_colour(Win95Style::FG), style_colour(Win95Style::ENTRY_BG),
                 vorelin::gui::sunken_border(2)));
    // The stretch of 1 gives the label all the width that choose_btn leaves.
    row->addWidget(folder_label, 1, Qt::AlignVCenter);
    QObject::connect(choose_btn, &QPushButton::clicked, [this] { _choose_folder(); });
    panel_layout->addSpacing(4);
    panel_layout->addWidget(folder_row);

    stack->addWidget(panel);
    stack->addSpacing(4);
}

void VorelinApp::_build_action_frame(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* action_row = plain_frame(parent, QStringLiteral("action_row"), Win95Style::BG);
    // The constructor installs the layout on action_row. The 8 is the gap between the buttons; the
    // layout uses only this number, so calling setSpacing on it would change nothing.
    auto* row = new vorelin::gui::ShareRowLayout(action_row, 8);
    row->setContentsMargins(0, 0, 0, 0);
    const QString padding = QStringLiteral("6px 12px");
    // The null active_text means that no hover rule for the text is written: under the pointer the
    // face darkens and the text keeps its colour. dec_btn works the same way.
    enc_btn = make_button(action_row, QStringLiteral("enc_btn"),
                          {"#d4a0a0", "#800000", 3, "#b08080", nullptr, padding}, ui_font(10, true));
    dec_btn = make_button(action_row, QStringLiteral("dec_btn"),
                          {"#a0d4a0", "#006000", 3, "#80b080", nullptr, padding}, ui_font(10, true));
    row->addWidget(enc_btn);
    row->addWidget(dec_btn);
    QObject::connect(enc_btn, &QPushButton::clicked, [this] { _encrypt_folder(); });
    QObject::connect(dec_btn, &QPushButton::clicked, [this] { _decrypt_folder(); });

    stack->addSpacing(8);
    stack->addWidget(action_row);
    stack->addSpacing(4);
}

void VorelinApp::_build_progress_frame(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* panel = group_frame(parent, QStringLiteral("status_panel"));
    auto* panel_layout = static_cast<QVBoxLayout*>(panel->layout());

    _status_frame_label = make_label(panel, QStringLiteral("_status_frame_label"), Win95Style::FG,
                                     Win95Style::FRAME_BG, ui_font(9, true), left_anchor);
    panel_layout->addWidget(_status_frame_label);

    // Starts again from zero and unbound, so the bar created next opens empty.
    progress_var = DoubleVar(0.0);
    // A style sheet replaces the platform's native bar, so the colours below take effect everywhere.
    progress_bar = new vorelin::gui::RunBar(panel);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setOrientation(Qt::Horizontal);
    // Must come before bind(), which shows a value at once: 50.0 is sent as 5000, half of this
    // range but far beyond a progress bar's default maximum of 100.
    progress_bar->setRange(0, 100 * 100);  // hundredths: the value need not be whole
    progress_bar->setTextVisible(false);
    progress_bar->setMinimumWidth(0);
    // The border colours run top, right, bottom, left: grey above and on the left, white on the
    // right and below, which makes the bar look sunken.
    progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar#progress_bar { background-color: #c0c0c0;"
        " border-style: solid; border-width: 2px; border-color: #808080 #ffffff #ffffff #808080;"
        " min-height: 16px; max-height: 16px; }"
        "QProgressBar#progress_bar::chunk { background-color: #000080; }"));
    progress_var.bind(progress_bar);
    panel_layout->addSpacing(4);
    panel_layout->addWidget(progress_bar);
    panel_layout->addSpacing(4);

    // A StatusLine instead of a plain QLabel, with the same style sheet and alignment as the other
    // left-aligned labels.
    status_label = make_label<vorelin::gui::StatusLine>(panel, QStringLiteral("status_label"), Win95Style::FG,
                                                        Win95Style::FRAME_BG, ui_font(9, false), left_anchor);
    panel_layout->addWidget(status_label);

    stack->addWidget(panel);
    stack->addSpacing(4);
}

// Unlike the panel builders, this one is given the central widget, so its parts land in
// central_layout, below main_area and outside its margin. The band of 30 and the line of 2 make
// the footer 32 high.
void VorelinApp::_build_footer(QWidget* parent) {
    auto* stack = static_cast<QVBoxLayout*>(parent->layout());
    QFrame* band = plain_frame(parent, QStringLiteral("footer_band"), Win95Style::FOOTER_BG);
    band->setFixedHeight(30);
    // Ignored across, so the footer text cannot widen the window, while the band still fills the
    // width it gets.
    band->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* band_layout = new QVBoxLayout(band);
    band_layout->setContentsMargins(0, 0, 0, 0);
    QFrame* inner = plain_frame(band, QStringLiteral("footer_inner"), Win95Style::FOOTER_BG);
    band_layout->addWidget(inner);
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(0, 0, 0, 0);
    footer_label = make_label(inner, QStringLiteral("footer_label"), Win95Style::FOOTER_FG,
                              Win95Style::FOOTER_BG, ui_font(8, true), Qt::AlignCenter);
    footer_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    inner_layout->addWidget(footer_label);

    // The line is simply a frame 2 high filled with the border colour; it is added after the band
    // and so forms the window's bottom edge.
    QFrame* line = plain_frame(parent, QStringLiteral("footer_line"), Win95Style::BORDER_DARK);
    line->setFixedHeight(2);
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    stack->addWidget(band);
    stack->addWidget(line);
}
