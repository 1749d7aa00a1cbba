#include "CheckBoxMetrics.h"

#include <QApplication>
#include <QCheckBox>
#include <QProxyStyle>
#include <QStyleFactory>

namespace {

// The layout's metrics at 96 dpi: the classic 13-pixel box and 4 pixels before the caption.
constexpr int kIndicatorSize = 13;
constexpr int kLabelSpacing = 4;

class TLayoutCheckBoxStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    switch (metric) {
      case PM_IndicatorWidth:
      case PM_IndicatorHeight:
        return kIndicatorSize;
      case PM_CheckBoxLabelSpacing:
        return kLabelSpacing;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }
};

}  // namespace

void FitCheckBoxToLayout(QCheckBox& box) {
  // The proxy owns the style it wraps: a fresh instance of the application's style, so the
  // box still looks like the other controls.
  auto* style = new TLayoutCheckBoxStyle(QStyleFactory::create(QApplication::style()->name()));
  style->setParent(&box);
  box.setStyle(style);
}
