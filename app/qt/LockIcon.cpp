#include "LockIcon.h"

#include <QPainter>
#include <QPixmap>

QIcon LockIcon() {
  static const QIcon icon = [] {
    QPixmap pixmap(kLockIconSize, kLockIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shackle: an arch over the upper half.
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.5));
    painter.drawArc(QRectF(2.5, 0.75, 6.0, 7.0), 0, 180 * 16);
    painter.drawLine(QPointF(2.5, 4.25), QPointF(2.5, 5.0));
    painter.drawLine(QPointF(8.5, 4.25), QPointF(8.5, 5.0));
    // The body: a filled block over the lower half.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xc0, 0x90, 0x20));
    painter.drawRect(QRectF(1.0, 5.0, 9.0, 6.0));
    painter.end();
    return QIcon(pixmap);
  }();
  return icon;
}
