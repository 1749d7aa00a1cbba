#include "WindowFont.h"

#include <QFontDatabase>
#include <QStringList>

void EnsureWindowFont() {
  const QString family = QStringLiteral("Tahoma");
  if (QFontDatabase::families().contains(family)) return;
  // Without it Qt falls back to a wider face and the captions no longer fit their places.
  for (const char* file :
       {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
    QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}
