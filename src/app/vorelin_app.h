// The application object: the one window, its widgets and all of the program's state.
#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>

class LangTable;
class PostGate;
class QEvent;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMenuBar;
class QObject;
class QPushButton;
class QTranslator;
class QWidget;

namespace vorelin {
class FileList;
enum class RunMode;
}  // namespace vorelin

namespace vorelin::gui {
class FocusFilter;
class FolderDrop;
class RunBar;
class StatusLine;
}  // namespace vorelin::gui

// Text holder tied to a single-line field: reading gives the field's text, setting replaces it.
class TextVar {
public:
    void bind(QLineEdit* field) { field_ = field; }
    [[nodiscard]] QString get() const;
    void set(const QString& text);

private:
    QLineEdit* field_ = nullptr;
};

// Fractional value tied to a progress bar whose range is 0..100; the bar keeps hundredths.
class DoubleVar {
public:
    explicit DoubleVar(double value) : value_(value) {}
    void bind(vorelin::gui::RunBar* bar);
    [[nodiscard]] double get() const { return value_; }
    void set(double value);

private:
    double value_;
    vorelin::gui::RunBar* bar_ = nullptr;
};

class VorelinApp {
public:
    explicit VorelinApp(QMainWindow* main_window);
    // Stops a run in flight at its next safe point and waits for it, so no file is cut short and no
    // callback reaches a window that is gone.
    ~VorelinApp();
    VorelinApp(const VorelinApp&) = delete;
    VorelinApp& operator=(const VorelinApp&) = delete;

    // Window (src/app/vorelin_app.cpp)
    void _build_ui();
    void _set_icon();
    void _build_title_bar(QWidget* parent);
    void _build_key_frame(QWidget* parent);
    void _build_folder_frame(QWidget* parent);
    void _build_action_frame(QWidget* parent);
    void _build_progress_frame(QWidget* parent);
    void _build_footer(QWidget* parent);

    // Languages (src/app/language_switch.cpp)
    void _apply_lang();
    void _on_key_focus_in(QEvent* event = nullptr);
    void _on_key_focus_out(QEvent* event = nullptr);
    void _toggle_lang();
    void _show_about();

    // Key commands (src/app/key_commands.cpp)
    void _generate_key();
    void do_gen();
    void _set_key(const QString& key);
    void _copy_key();
    void _paste_key();

    // Folder choice and run start (src/app/folder_choice.cpp)
    void _choose_folder();
    // Takes `path` as the chosen folder, as the chooser and a dropped folder give it.
    void _take_folder(const QString& path);
    [[nodiscard]] bool _validate_before_action();
    void _set_running(bool flag);
    void _encrypt_folder();
    void _decrypt_folder();

    // Run worker (src/app/run_worker.cpp); the last five run on the worker thread.
    [[nodiscard]] vorelin::FileList _collect_files(const QString& folder) const;
    void _update_progress(std::size_t current, std::size_t total);
    // The bar alone, between current and current + 1 of total, while a large file is under way.
    void _update_progress_within(std::size_t current, std::size_t total, double fraction);
    void _do_encrypt(QString run_lang, QString key_text, QString folder);
    void _do_decrypt(QString run_lang, QString key_text, QString folder);

    QMainWindow* root;
    QString lang;
    std::optional<QString> selected_folder;
    bool running;
    QMenuBar* _menubar = nullptr;
    QMenu* _help_menu = nullptr;
    QLabel* _title_label = nullptr;
    QPushButton* lang_btn = nullptr;
    QLabel* _key_frame_label = nullptr;
    TextVar key_var;
    QLineEdit* key_entry = nullptr;
    QPushButton* gen_key_btn = nullptr;
    QPushButton* copy_key_btn = nullptr;
    QPushButton* paste_key_btn = nullptr;
    QLabel* _folder_frame_label = nullptr;
    QPushButton* choose_btn = nullptr;
    QLabel* folder_label = nullptr;
    QPushButton* enc_btn = nullptr;
    QPushButton* dec_btn = nullptr;
    QLabel* _status_frame_label = nullptr;
    DoubleVar progress_var{0.0};
    vorelin::gui::RunBar* progress_bar = nullptr;
    vorelin::gui::StatusLine* status_label = nullptr;
    QLabel* footer_label = nullptr;

private:
    void _set_key_color(const char* colour);
    // A run disables the button it was started from, which sends the keyboard focus on; at its end the
    // focus goes back to that button, unless the user has put it elsewhere meanwhile.
    void _carry_focus_over_run(bool flag, QWidget* focus_before);
    void _fix_menu_bar_height();
    void _apply_accessible_names(const LangTable& t);
    void _apply_toolkit_lang();
    void _start_run(vorelin::RunMode mode);
    // The one body of both runs; its inputs are the worker's own copies, as _start_run took them.
    void _do_run(vorelin::RunMode mode, QString run_lang, QString key_text, QString folder);

    vorelin::gui::FocusFilter* key_focus_ = nullptr;   // owned by key_entry
    vorelin::gui::FolderDrop* folder_drop_ = nullptr;  // owned by root
    QPointer<QWidget> run_started_from_;
    QPointer<QWidget> focus_during_run_;
    std::unique_ptr<QObject> post_target_;        // receives the posted callbacks on the GUI thread
    std::unique_ptr<QTranslator> toolkit_texts_;  // Qt's own texts (box buttons) in the current language
    std::shared_ptr<PostGate> gate_;
};
