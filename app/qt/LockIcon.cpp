#include "LockIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <functional>

namespace {

QIcon Drawn(const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(kLockIconSize, kLockIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  draw(painter);
  painter.end();
  return QIcon(pixmap);
}

void DrawLock(QPainter& painter, const QColor& body) {
  // The shackle: an arch over the upper half.
  painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.5));
  painter.drawArc(QRectF(2.5, 0.75, 6.0, 7.0), 0, 180 * 16);
  painter.drawLine(QPointF(2.5, 4.25), QPointF(2.5, 5.0));
  painter.drawLine(QPointF(8.5, 4.25), QPointF(8.5, 5.0));
  // The body: a filled block over the lower half.
  painter.setPen(Qt::NoPen);
  painter.setBrush(body);
  painter.drawRect(QRectF(1.0, 5.0, 9.0, 6.0));
}

}  // namespace

QIcon LockIcon() {
  static const QIcon icon = Drawn([](QPainter& p) { DrawLock(p, QColor(0xc0, 0x90, 0x20)); });
  return icon;
}

QIcon VerifiedIcon() {
  // A green lock with a white tick on its body: told apart from the plain lock by colour and
  // by shape, for those who cannot tell the colours apart.
  static const QIcon icon = Drawn([](QPainter& p) {
    DrawLock(p, QColor(0x20, 0x90, 0x30));
    p.setPen(QPen(Qt::white, 1.3));
    p.drawPolyline(QPolygonF({QPointF(3.0, 8.0), QPointF(4.75, 9.75), QPointF(8.0, 6.25)}));
  });
  return icon;
}

QIcon ChangedKeyIcon() {
  // A red triangle with an exclamation mark: no lock at all, since the key may be a stranger's.
  static const QIcon icon = Drawn([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd0, 0x20, 0x20));
    p.drawPolygon(QPolygonF({QPointF(5.5, 0.0), QPointF(11.0, 11.0), QPointF(0.0, 11.0)}));
    p.setPen(QPen(Qt::white, 1.5));
    p.drawLine(QPointF(5.5, 3.5), QPointF(5.5, 7.0));
    p.drawPoint(QPointF(5.5, 9.0));
  });
  return icon;
}
