#pragma once
// Turns dialog-configuration values into Qt colours, fonts and style sheets.
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <string>

#include "objects/DlgCfg.h"

class QWidget;

namespace korvel::ui {

inline QString ToQString(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string ToStdString(const QString& s) { return s.toUtf8().toStdString(); }

// A configured colour as a Qt colour: system colours through the application palette;
// "none" and "default" give an invalid colour.
QColor ToQColor(TColor color);
// "#rrggbb" for a colour, empty for "none" and "default".
QString CssColor(TColor color);
// Sets on Font exactly the properties present in the describer.
void ApplyTo(const TFontDescriber& describer, QFont& font);
// Applies the describer to the widget's font and its colour to the widget's text colour.
void ApplyFontLook(const TFontDescriber& describer, QWidget* widget);
// Gives a widget its background colour through a style sheet bound to its object name.
void SetBackground(QWidget* widget, TColor color);
// The style sheet of a themed button: up, pressed and disabled states.
QString ButtonStyleSheet(const QString& objectName, const TDialogsSettings& settings);
// "Text files (*.txt)|*.txt|All files (*.*)|*.*" as Qt name filters.
QStringList ConvertFileFilter(const std::string& filter);

}  // namespace korvel::ui
