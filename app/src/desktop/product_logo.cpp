/*
 * Gives the product's logo as a QIcon. It comes from icon.png in the given folder when that file
 * exists and decodes; otherwise the mark is painted at five sizes. productLogo asks that icon for
 * one pixmap.
 */
#include "app/src/desktop/product_logo.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace quillmar::ui {

namespace {

// The desktop icon's drawing (packaging/linux/com.tolvex.Quillmar.svg) on its 128-unit grid.
QPixmap drawnLogo(int pixels) {
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 128-unit grid onto the pixmap: at 32 pixels, each unit is a quarter pixel.
    painter.scale(pixels / 128.0, pixels / 128.0);
    QLinearGradient gradient(QPointF(4, 4), QPointF(124, 124));
    gradient.setColorAt(0.0, QColor(0x25, 0x63, 0xeb));
    gradient.setColorAt(0.5, QColor(0x0e, 0xa5, 0xe9));
    gradient.setColorAt(1.0, QColor(0x10, 0xb9, 0x81));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(4, 4, 120, 120), 34, 34);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(55, 26, 18, 40), 4, 4);
    painter.drawRoundedRect(QRectF(33, 99, 62, 11), 5.5, 5.5);
    QPainterPath arrow;
    arrow.moveTo(35, 60);
    arrow.lineTo(93, 60);
    arrow.lineTo(64, 93);
    arrow.closeSubpath();
    // The brush is still white, so the triangle is filled, and the 6-unit round stroke rounds its
    // corners.
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(arrow);
    painter.end();
    return pixmap;
}

}  // namespace

QString assetsFolder() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets"));
}

QIcon productIcon(const QString& folder) {
    const QString file = QDir(folder).filePath(QStringLiteral("icon.png"));
    if (!folder.isEmpty() && QFileInfo::exists(file)) {
        QIcon icon(file);
        // A file that exists but does not decode gives a null pixmap and falls through to the
        // drawing.
        if (!icon.pixmap(16).isNull()) {
            return icon;
        }
    }
    QIcon drawn;
    for (const int pixels : {16, 32, 64, 128, 256}) {
        drawn.addPixmap(drawnLogo(pixels));
    }
    return drawn;
}

QPixmap productLogo(int size, qreal ratio) {
    return productIcon().pixmap(QSize(size, size), ratio);
}

}  // namespace quillmar::ui
