// A row of two widgets that each get their own width plus half of the row's spare width.
#pragma once

#include <QLayout>
#include <QList>

namespace vorelin::gui {

// QBoxLayout's stretch factors make equal widths; this makes equal growth, so two buttons with texts of
// different length both widen by the same amount.
class ShareRowLayout : public QLayout {
public:
    explicit ShareRowLayout(QWidget* parent, int gap) : QLayout(parent), gap_(gap) {}
    ~ShareRowLayout() override;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    [[nodiscard]] QLayoutItem* takeAt(int index) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect& rect) override;

private:
    [[nodiscard]] QSize total(bool minimum) const;

    QList<QLayoutItem*> items_;
    int gap_;
};

}  // namespace vorelin::gui
