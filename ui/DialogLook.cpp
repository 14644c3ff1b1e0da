// Colours, fonts and style sheets of the themed dialogs.
#include "ui/DialogLook.h"

#include <QApplication>
#include <QPalette>
#include <QVariant>
#include <QWidget>

namespace korvel::ui {

namespace {

// The system colour indices as palette roles.
QColor SystemColor(uint32_t index) {
  // Maps a system colour index to a role of the current application palette, so dialogs follow the
  // platform theme. Indices not listed give the window colour.
  const QPalette pal = QApplication::palette();
  switch (index) {
    case 0: case 15: return pal.color(QPalette::Button);                 // scroll bar, button face
    case 1: case 4: case 10: case 11: case 30: return pal.color(QPalette::Window);
    case 2: case 13: case 27: case 29: return pal.color(QPalette::Highlight);
    case 3: case 12: case 28: return pal.color(QPalette::Mid);
    case 5: return pal.color(QPalette::Base);
    case 6: case 21: return pal.color(QPalette::Shadow);
    case 7: case 19: return pal.color(QPalette::WindowText);
    case 8: return pal.color(QPalette::Text);
    case 9: case 14: return pal.color(QPalette::HighlightedText);
    case 16: return pal.color(QPalette::Dark);
    case 17: return pal.color(QPalette::Disabled, QPalette::Text);
    case 18: return pal.color(QPalette::ButtonText);
    case 20: return pal.color(QPalette::Light);
    case 22: return pal.color(QPalette::Midlight);
    case 23: return pal.color(QPalette::ToolTipText);
    case 24: return pal.color(QPalette::ToolTipBase);
    case 26: return pal.color(QPalette::Link);
    default: return pal.color(QPalette::Window);
  }
}

// Joins the background and text colours kept as widget properties into one rule, so setting either
// one keeps the other. The rule is scoped to "#objectName", so child widgets do not take it. With
// neither colour set, the sheet is cleared.
void UpdateSheet(QWidget* w) {
  QString body;
  QString bg = w->property("korvelBackground").toString();
  QString fg = w->property("korvelColor").toString();
  if (!bg.isEmpty()) body += "background-color: " + bg + "; ";
  if (!fg.isEmpty()) body += "color: " + fg + "; ";
  w->setStyleSheet(body.isEmpty() ? QString() : "#" + w->objectName() + " { " + body + "}");
}

// Frame colours fall back on each other: the outer colour is used for the top and left edges, and
// the inner one for the bottom and right. With no frame width or no colour, the border is removed.
QString StateRules(const TButtonStateConfig& st, int basePad) {
  QString r;
  QString bg = CssColor(st.Color);
  if (!bg.isEmpty()) r += "background-color: " + bg + "; ";
  if (st.Font.Color) {
    QString fg = CssColor(*st.Font.Color);
    if (!fg.isEmpty()) r += "color: " + fg + "; ";
  }
  QString outer = CssColor(st.OutLineColor), inner = CssColor(st.InLineColor);
  if (st.FrameWidth > 0 && (!outer.isEmpty() || !inner.isEmpty())) {
    if (outer.isEmpty()) outer = inner;
    if (inner.isEmpty()) inner = outer;
    r += QString("border-style: solid; border-width: %1px; ").arg(st.FrameWidth);
    r += "border-top-color: " + outer + "; border-left-color: " + outer + "; ";
    r += "border-bottom-color: " + inner + "; border-right-color: " + inner + "; ";
  } else {
    r += "border: none; ";
  }
  r += QString("border-radius: %1px; ").arg(st.Radius);
  // The padding on each axis always adds up to the same total, and TextShift only moves the text
  // inside it. With basePad 8, frame 1 and shift 1,1, the padding is left 6, top 0, right 8,
  // bottom 2.
  int frame = st.FrameWidth > 0 ? st.FrameWidth : 0;
  r += QString("padding-left: %1px; padding-top: %2px; padding-right: %3px; padding-bottom: %4px; ")
           .arg(basePad - frame - st.TextShiftX)
           .arg(2 - frame - st.TextShiftY)
           .arg(basePad - frame + st.TextShiftX)
           .arg(2 - frame + st.TextShiftY);
  return r;
}

}  // namespace

QColor ToQColor(TColor color) {
  // Non-system colours hold red in the low byte and blue in the high byte. So 0x0000FF is red 255,
  // and 0x808000 is green 128 with blue 128.
  if (color == clNone || color == clDefault) return QColor();
  if (IsSystemColor(color)) return SystemColor(color & 0xFF);
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

QString CssColor(TColor color) {
  QColor c = ToQColor(color);
  return c.isValid() ? c.name(QColor::HexRgb) : QString();
}

void ApplyTo(const TFontDescriber& d, QFont& font) {
  // Charset and Orientation have no meaning for Qt fonts; the rest is applied in order.
  if (d.Height) font.setPixelSize(std::abs(*d.Height));
  if (d.Name) font.setFamily(ToQString(*d.Name));
  if (d.Pitch) font.setFixedPitch(*d.Pitch == TFontPitch::fpFixed);
  if (d.Size) font.setPointSize(std::abs(*d.Size));
  if (d.Style) {
    // Style is a bit set indexed by the style enumerators, so bold is the bit 1 << fsBold.
    font.setBold(*d.Style & (1u << fsBold));
    font.setItalic(*d.Style & (1u << fsItalic));
    font.setUnderline(*d.Style & (1u << fsUnderline));
    font.setStrikeOut(*d.Style & (1u << fsStrikeOut));
  }
  if (d.Quality) {
    switch (*d.Quality) {
      case TFontQuality::fqNonAntialiased: font.setStyleStrategy(QFont::NoAntialias); break;
      case TFontQuality::fqAntialiased:
      case TFontQuality::fqCleartype:
      case TFontQuality::fqCleartypeNatural: font.setStyleStrategy(QFont::PreferAntialias); break;
      default: font.setStyleStrategy(QFont::PreferDefault); break;
    }
  }
}

void ApplyFontLook(const TFontDescriber& d, QWidget* w) {
  QFont f = w->font();
  ApplyTo(d, f);
  w->setFont(f);
  if (d.Color) {
    // The text colour goes through the style sheet rather than the palette, next to any background
    // set by SetBackground.
    w->setProperty("korvelColor", CssColor(*d.Color));
    UpdateSheet(w);
  }
}

void SetBackground(QWidget* w, TColor color) {
  w->setProperty("korvelBackground", CssColor(color));
  UpdateSheet(w);
}

QString ButtonStyleSheet(const QString& name, const TDialogsSettings& s) {
  // All three states share this base padding, so pressed and disabled text lines up with the up
  // state unless it is shifted.
  const int pad = 8;
  QString sel = "QPushButton#" + name;
  return sel + " { " + StateRules(s.UpState, pad) + "}\n" +
         sel + ":pressed { " + StateRules(s.DownState, pad) + "}\n" +
         sel + ":disabled { " + StateRules(s.DisableState, pad) + "}\n";
}

QStringList ConvertFileFilter(const std::string& filter) {
  QStringList parts = ToQString(filter).split('|');
  QStringList result;
  // The parts alternate between a description and its patterns. A trailing description with no
  // patterns is ignored, and an empty filter yields only the "All files (*)" fallback.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString desc = parts[i].trimmed();
    QStringList patterns;
    for (QString p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      p = p.trimmed();
      if (p == "*.*") p = "*";  // every file, also those without an extension
      if (!p.isEmpty()) patterns << p;
    }
    if (patterns.isEmpty()) patterns << "*";
    // The description usually names its patterns already: "Text files (*.txt)".
    int open = desc.lastIndexOf('(');
    // "Text files (*.txt)" is cut to "Text files" and rebuilt from the patterns. A description
    // left empty takes the pattern list as its name.
    if (desc.endsWith(')') && open >= 0) desc = desc.left(open).trimmed();
    if (desc.isEmpty()) desc = patterns.join(' ');
    result << desc + " (" + patterns.join(' ') + ")";
  }
  if (result.isEmpty()) result << "All files (*)";
  return result;
}

}  // namespace korvel::ui
