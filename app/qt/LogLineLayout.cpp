#include "LogLineLayout.h"

#include <QFontMetrics>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

namespace {

// Qt's plain text layout stacks lines by the font's own height and has no setting for it; the
// lines are moved to the fixed height whenever a block's rectangle is asked for, which the
// editor does before it paints, places the cursor or scrolls.
class TFixedLineLayout : public QPlainTextDocumentLayout {
 public:
  TFixedLineLayout(QTextDocument* document, qreal height)
      : QPlainTextDocumentLayout(document), height_(height) {}

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);  // lays the block out
    QTextLayout* layout = block.layout();
    if (!block.isVisible() || layout->lineCount() == 0) return rect;
    for (int i = 0; i < layout->lineCount(); ++i) {
      QTextLine line = layout->lineAt(i);
      line.setPosition(QPointF(line.x(), i * height_));
    }
    const qreal bottom_margin = block.next().isValid() ? 0 : document()->documentMargin();
    rect.setHeight(layout->lineCount() * height_ + bottom_margin);
    return rect;
  }

 private:
  qreal height_;
};

}  // namespace

void SetLogLineHeight(QPlainTextEdit& log, int height) {
  const int line = std::max(height, QFontMetrics(log.font()).height());
  auto* document = new QTextDocument(&log);
  // A document of its own starts in the application's font; the editor passes its font on to
  // its document only when that font changes later.
  document->setDefaultFont(log.font());
  document->setDocumentLayout(new TFixedLineLayout(document, line));
  log.setDocument(document);
}
