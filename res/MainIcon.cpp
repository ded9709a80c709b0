// Icon 128: a memory region drawn as a column of blocks, some in use, one free,
// with a link between two of them: a heap that refers to its blocks by offsets.
#include "res/MainIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace vornish::core {

namespace res {

QPixmap DrawMainIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, size > 16);
    const qreal u = size / 16.0;  // the pictures are laid out on a 16 x 16 grid

    // The region: a rounded frame.
    p.setPen(QPen(QColor(0x1f, 0x3a, 0x5f), u));
    p.setBrush(QColor(0xe8, 0xef, 0xf7));
    p.drawRoundedRect(QRectF(1.5 * u, 0.5 * u, 13 * u, 15 * u), 1.5 * u, 1.5 * u);

    // Its blocks from the top: used, used, free, used.
    struct Block { qreal top, height; QColor fill; };
    const Block blocks[] = {
        {2, 3, QColor(0x2e, 0x7d, 0x32)},
        {6, 2, QColor(0xf9, 0xa8, 0x25)},
        {9, 2, QColor(0xff, 0xff, 0xff)},
        {12, 2.5, QColor(0x15, 0x65, 0xc0)},
    };
    for (const Block& b : blocks) {
        p.setPen(QPen(QColor(0x1f, 0x3a, 0x5f), u * 0.75));
        p.setBrush(b.fill);
        p.drawRect(QRectF(3.5 * u, b.top * u, 6.5 * u, b.height * u));
    }
    if (size < 24) return pixmap;

    // The larger pictures add an offset link from the first block to the free one.
    p.setPen(QPen(QColor(0xc6, 0x28, 0x28), u * 0.9, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath link;
    link.moveTo(10 * u, 3.5 * u);
    link.cubicTo(13.5 * u, 3.5 * u, 13.5 * u, 10 * u, 10.5 * u, 10 * u);
    p.drawPath(link);
    p.setBrush(QColor(0xc6, 0x28, 0x28));
    p.setPen(Qt::NoPen);
    const QPointF head[] = {{10.2 * u, 10 * u}, {11.8 * u, 9 * u}, {11.8 * u, 11 * u}};
    p.drawPolygon(head, 3);
    return pixmap;
}

QIcon LoadMainIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) icon.addPixmap(DrawMainIcon(size));
    return icon;
}

}  // namespace res

}  // namespace vornish::core
