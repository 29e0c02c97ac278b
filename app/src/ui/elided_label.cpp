/*
 * Paints the text on one line, cut with a right-hand ellipsis to fit the contents area, and
 * reports a least width of zero so layouts can squeeze the label.
 */
#include "app/src/ui/elided_label.hpp"

#include <QPainter>

namespace quillmar::ui {

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

bool ElidedLabel::showsWhole() const {
    return fontMetrics().horizontalAdvance(text()) <= contentsRect().width();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.setFont(font());
    const QRect area = contentsRect();
    // The label's own alignment is kept, and single-line is added so a word-wrap setting cannot
    // spread the text over lines.
    p.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

}  // namespace quillmar::ui
