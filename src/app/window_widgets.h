// The window's own widget kinds: buttons with the Windows 95 focus mark, a status line and a progress bar
// that show every change at once but tell assistive technology of them at a steady pace, and the filter
// that takes a dropped folder.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

class QMimeData;

namespace vorelin::gui {

// Passes news on at most a few times a second: a short burst at once, then one every step; a change that
// comes too soon is told once, at the next step, so the last state is always told.
class Pacer {
public:
    explicit Pacer(std::function<void()> tell);
    void changed();

private:
    void refill();

    std::function<void()> tell_;
    QElapsedTimer clock_;
    double tokens_;
    qint64 refilled_at_ = 0;
    QTimer later_;
};

// A push button that draws the dotted focus rectangle of Windows 95 inside its border while it has the
// keyboard focus.
class Win95Button : public QPushButton {
public:
    Win95Button(QWidget* parent, int border) : QPushButton(parent), border_(border) {}

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int border_;
};

// The status line. It changes at every file of a run; a screen reader is told its text at the pace above.
class StatusLine : public QLabel {
public:
    explicit StatusLine(QWidget* parent);
    // Hides QLabel::setText, which would tell assistive technology of every change: all of the program's
    // writers go through this one.
    void setText(const QString& text);

private:
    Pacer pacer_;
};

// The run's progress bar: it draws the exact value at once, and gives the value assistive technology reads
// (QProgressBar's own) at the pace above.
class RunBar : public QProgressBar {
public:
    explicit RunBar(QWidget* parent);
    void show_value(int value);
    [[nodiscard]] int shown_value() const { return shown_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int shown_ = 0;
    Pacer pacer_;
};

// The folder a drag carries, if it carries exactly one folder of this machine and nothing else.
[[nodiscard]] std::optional<QString> dropped_folder(const QMimeData* data);

// Takes drags of links on the widgets it is installed on: one folder is accepted and handed to `take`
// while `allowed` says so; any other link is refused, also where the widget would take text.
class FolderDrop : public QObject {
public:
    using QObject::QObject;
    std::function<bool()> allowed;
    std::function<void(const QString&)> take;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vorelin::gui
