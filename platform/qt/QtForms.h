// The Qt side of the form layer (platform/forms/Native.h), for Qt's own code and tests: the
// widget that shows a control, and the conversions of the layer's colours, fonts and pictures.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include "platform/forms/Controls.h"
#include "platform/forms/Graphics.h"

namespace velora {

// The widget that shows `control` (a QWidget for a form, QFrame for a panel, QLabel,
// QListWidget, QComboBox, QCheckBox or QToolButton for the others).
QWidget* QtWidget(const TControl& control);
// The same as the widget's own class (null when it is not one).
template <typename Widget>
Widget* QtWidgetAs(const TControl& control) {
  return qobject_cast<Widget*>(QtWidget(control));
}

// A system colour is looked up in the application's palette.
QColor ToQColor(TColor color);
QFont ToQFont(const TFont& font);
// A copy of the pixels.
QImage ToQImage(const TRgbaImage& picture);

}  // namespace velora
