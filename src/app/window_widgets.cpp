#include "app/window_widgets.h"

#include <QAccessible>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace vorelin::gui {

namespace {

constexpr double burst = 4.0;    // told at once after a quiet spell
constexpr qint64 step_ms = 250;  // then at most four times a second

}  // namespace

Pacer::Pacer(std::function<void()> tell) : tell_(std::move(tell)), tokens_(burst) {
    clock_.start();
    later_.setSingleShot(true);
    QObject::connect(&later_, &QTimer::timeout, [this] {
        refill();
        tokens_ = std::max(0.0, tokens_ - 1.0);
        tell_();
    });
}

void Pacer::refill() {
    const qint64 now = clock_.elapsed();
    tokens_ =
        std::min(burst, tokens_ + static_cast<double>(now - refilled_at_) / static_cast<double>(step_ms));
    refilled_at_ = now;
}

void Pacer::changed() {
    if (later_.isActive()) return;  // already to be told, with whatever holds then
    refill();
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        tell_();
        return;
    }
    later_.start(static_cast<int>(std::ceil((1.0 - tokens_) * static_cast<double>(step_ms))));
}

void Win95Button::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    // One pixel on, one off, in the text colour, one pixel inside the border: the mark Windows 95 draws.
    QPainter painter(this);
    const QRect r = rect().adjusted(border_ + 1, border_ + 1, -(border_ + 1), -(border_ + 1));
    const QColor ink = palette().color(QPalette::ButtonText);
    for (int x = r.left(); x <= r.right(); x += 2) {
        painter.fillRect(x, r.top(), 1, 1, ink);
        painter.fillRect(x, r.bottom(), 1, 1, ink);
    }
    for (int y = r.top(); y <= r.bottom(); y += 2) {
        painter.fillRect(r.left(), y, 1, 1, ink);
        painter.fillRect(r.right(), y, 1, 1, ink);
    }
}

StatusLine::StatusLine(QWidget* parent)
    : QLabel(parent), pacer_([this] {
          // With a name of its own, QLabel tells nothing of its text changes: the name is what is told.
          if (accessibleName() != text()) setAccessibleName(text());
      }) {}

void StatusLine::setText(const QString& text) {
    if (text == QLabel::text()) return;
    QLabel::setText(text);
    pacer_.changed();
}

RunBar::RunBar(QWidget* parent) : QProgressBar(parent), pacer_([this] { setValue(shown_); }) {}

void RunBar::show_value(int value) {
    if (value == shown_ && value == this->value()) return;
    shown_ = value;
    update();
    pacer_.changed();
}

void RunBar::paintEvent(QPaintEvent*) {
    // QProgressBar's own drawing, with the exact value in place of the one last told.
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.progress = shown_;
    painter.drawControl(QStyle::CE_ProgressBar, option);
}

std::optional<QString> dropped_folder(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    // As the folder chooser gives it: no trailing separator.
    const QString path = QDir::cleanPath(urls.front().toLocalFile());
    if (!QFileInfo(path).isDir()) return std::nullopt;
    return path;
}

bool FolderDrop::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return QObject::eventFilter(watched, event);
    }
    auto* drop = static_cast<QDropEvent*>(event);  // QDragEnterEvent and QDragMoveEvent are QDropEvents
    if (drop->mimeData() == nullptr || !drop->mimeData()->hasUrls())
        return QObject::eventFilter(watched, event);
    const std::optional<QString> folder = dropped_folder(drop->mimeData());
    if (!folder || !allowed || !allowed()) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop && take) take(*folder);
    return true;
}

}  // namespace vorelin::gui
