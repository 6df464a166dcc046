/*
 * Lays items out in one row, giving each its hinted width plus an equal share of the width left
 * over. items_ holds owned pointers in visual order; total() adds them up for both size queries,
 * and setGeometry() places them with the same gap and margins.
 */
#include "app/share_row_layout.h"

#include <algorithm>

namespace vorelin::gui {

ShareRowLayout::~ShareRowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;  // layout items are the layout's own (Qt's rule)
}

void ShareRowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

QLayoutItem* ShareRowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

// The null returned for an index out of range is what ends the destructor's loop. An item that was
// taken belongs to the caller.
QLayoutItem* ShareRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize ShareRowLayout::total(bool minimum) const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        const QSize s = minimum ? item->minimumSize() : item->sizeHint();
        width += s.width();
        height = std::max(height, s.height());
    }
    if (items_.size() > 1) width += gap_ * static_cast<int>(items_.size() - 1);
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize ShareRowLayout::sizeHint() const {
    return total(false);
}
QSize ShareRowLayout::minimumSize() const {
    return total(true);
}

void ShareRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Past this point n is at least 1, so the divisions by n below are defined.
    if (items_.isEmpty()) return;
    const int n = static_cast<int>(items_.size());
    int natural = gap_ * (n - 1);
    for (const QLayoutItem* item : items_) natural += item->sizeHint().width();
    // With hints of 60 and 100, a gap of 8 and an area 269 wide, natural is 168 and spare 101: the
    // shares are 50 and 51, the widths 110 and 151.
    const int spare = area.width() - natural;
    int x = area.left();
    for (int i = 0; i < n; ++i) {
        QLayoutItem* item = items_[i];
        // Equal shares; the rounding remainder goes to the last item.
        const int share = i == n - 1 ? spare - (spare / n) * (n - 1) : spare / n;
        const QSize hint = item->sizeHint();
        const int width = std::max(item->minimumSize().width(), hint.width() + share);
        const int height = std::min(hint.height(), area.height());
        item->setGeometry(QRect(x, area.top() + (area.height() - height) / 2, width, height));
        x += width + gap_;
    }
}

}  // namespace vorelin::gui
