#include "MessageBox.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

int CaptionRoom(const QString& caption, const QWidget& owner) {
  QFont title = owner.font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * kTitleFaceScale);
  const double dpi_scale = owner.logicalDpiX() / 96.0;
  return QFontMetrics(title).horizontalAdvance(caption) +
         static_cast<int>(kTitleButtonsWidth * dpi_scale);
}

void ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
  if (owner) box.setFont(owner->font());
  // A box sizes itself to its text when shown; a spacer across its grid is the one width it
  // keeps to.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(CaptionRoom(caption, owner ? *owner : box), 0,
                                  QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  box.exec();
}
