// The message frame: a label sized to its text and an optional input line below it.
#include "ui/MsgBox.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <algorithm>

#include "ui/DialogLook.h"

namespace korvel::ui {

namespace {

// The first characters of Piece that fit into Width (at least one character, a surrogate
// pair never split).
int FittingLength(const QString& Piece, const QFontMetrics& Metrics, int Width) {
  int n = 1;
  while (n < Piece.size() && Metrics.horizontalAdvance(Piece.left(n + 1)) <= Width) ++n;
  if (n < Piece.size() && Piece[n].isLowSurrogate()) n = n > 1 ? n - 1 : n + 1;
  return n;
}

// Text in lines no wider than Width: a wider line is broken after a "/" or a blank (which
// stays at the end of its line), and a part without either that is wider than a line
// between two characters. Every character is kept, in its order.
QString WrapToWidth(const QString& Text, const QFontMetrics& Metrics, int Width) {
  QStringList lines;
  for (const QString& line : Text.split(QLatin1Char('\n'))) {
    if (Metrics.horizontalAdvance(line) <= Width) {
      lines << line;
      continue;
    }
    QString current;
    for (int i = 0; i < line.size();) {
      int end = i;
      while (end < line.size() && line[end] != QLatin1Char('/') && line[end] != QLatin1Char(' ')) ++end;
      if (end < line.size()) ++end;
      QString piece = line.mid(i, end - i);
      i = end;
      if (Metrics.horizontalAdvance(current + piece) <= Width) {
        current += piece;
        continue;
      }
      if (!current.isEmpty()) lines << current;
      while (piece.size() > 1 && Metrics.horizontalAdvance(piece) > Width) {
        const int n = FittingLength(piece, Metrics, Width);
        lines << piece.left(n);
        piece = piece.mid(n);
      }
      current = piece;
    }
    lines << current;
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

TfrMessageBox::TfrMessageBox(QWidget* owner) : QFrame(owner) {
  setObjectName("frMessageBox");
  setFrameShape(QFrame::NoFrame);
  pnlCenterGround = new TPanel(this, "pnlCenterGround", TAlign::alClient, 0);
  pnlPictureGround = new TPanel(pnlCenterGround, "pnlPictureGround", TAlign::alLeft, 193);
  pnlPictureGround->hide();
  pnlMessageGround = new TPanel(pnlCenterGround, "pnlMessageGround", TAlign::alClient, 0);
  pnlMessageTopBorder = new TPanel(pnlMessageGround, "pnlMessageTopBorder", TAlign::alTop, 19);
  pnlMessageBottomBorder = new TPanel(pnlMessageGround, "pnlMessageBottomBorder", TAlign::alBottom, 19);
  pnlMessageLeftBorder = new TPanel(pnlMessageGround, "pnlMessageLeftBorder", TAlign::alLeft, 19);
  pnlMessageRightBorder = new TPanel(pnlMessageGround, "pnlMessageRightBorder", TAlign::alRight, 19);
  pnlMessageCenterGround = new TPanel(pnlMessageGround, "pnlMessageCenterGround", TAlign::alClient, 0);
  lbMessage = new QLabel(pnlMessageCenterGround);
  lbMessage->setObjectName("lbMessage");
  lbMessage->setTextFormat(Qt::PlainText);  // page texts are shown as they are, never as markup
  edInput = new QLineEdit(pnlMessageCenterGround);
  edInput->setObjectName("edInput");
  edInput->hide();
  scMessage = new QScrollArea(pnlMessageCenterGround);
  scMessage->setObjectName("scMessage");
  scMessage->setFrameShape(QFrame::NoFrame);
  scMessage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scMessage->hide();
  // The input line keeps its left edge and follows the right edge of its parent.
  pnlMessageCenterGround->OnResize = [this] {
    if (!edInput->isHidden()) edInput->resize(std::max(0, pnlMessageCenterGround->width() - edInput->x()), edInput->height());
  };
  auto* form = dynamic_cast<TfmGround*>(owner);
  TDialogsSettings settings = form ? form->Settings() : GlobalDialogsConfigurator().Settings();
  ApplyFontLook(settings.MessageLabelFont, lbMessage);
}

void TfrMessageBox::SetMessage(const std::string& text) {
  FMessage = ToQString(text);
  lbMessage->setText(FMessage);
}

void TfrMessageBox::ShowInput(const std::string& text, int maxLength) {
  edInput->setVisible(true);
  edInput->setText(ToQString(text));
  edInput->setMaxLength(maxLength > 0 ? maxLength : 32767);
}

void TfrMessageBox::FocusInput() {
  if (!edInput->isHidden()) edInput->setFocus();
}

void TfrMessageBox::UpdateLayout() {
  // Room for measuring first: two thirds of the screen, which the frame then keeps within.
  QSize room(800, 600);
  if (QScreen* s = QGuiApplication::primaryScreen()) room = s->availableGeometry().size() * 2 / 3;
  resize(room);
  AlignControls(this);
  const int margin = pnlMessageBottomBorder->height();
  const int picture = pnlPictureGround->isHidden() ? 0 : pnlPictureGround->width();
  const int scrollBar = scMessage->verticalScrollBar()->sizeHint().width();
  const int inputHeight = edInput->isHidden() ? 0 : edInput->sizeHint().height() + 5;
  const int maxWidth = std::max(100, room.width() - 2 * margin - picture - scrollBar);
  const int maxHeight = std::max(60, room.height() - 2 * margin - inputHeight);
  lbMessage->setText(WrapToWidth(FMessage.isNull() ? lbMessage->text() : FMessage, QFontMetrics(lbMessage->font()),
                                 maxWidth));
  // As wide as its widest line measures, so that no line loses a pixel to rounding.
  const QFontMetrics metrics(lbMessage->font());
  int widest = 0;
  for (const QString& line : lbMessage->text().split(QLatin1Char('\n')))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  lbMessage->resize(std::max(lbMessage->sizeHint().width(), widest), lbMessage->sizeHint().height());
  QWidget* text = lbMessage;
  if (lbMessage->height() > maxHeight) {
    // Too tall: the message scrolls inside the frame, and the buttons stay on the screen.
    if (scMessage->widget() != lbMessage) {
      scMessage->setWidget(lbMessage);
      // The message keeps the frame's ground behind it, as without scrolling.
      scMessage->viewport()->setAutoFillBackground(false);
      lbMessage->setAutoFillBackground(false);
    }
    scMessage->setGeometry(0, 0, lbMessage->width() + scrollBar, maxHeight);
    scMessage->show();
    text = scMessage;
  } else {
    if (scMessage->widget() == lbMessage) {
      scMessage->takeWidget();
      lbMessage->setParent(pnlMessageCenterGround);
      lbMessage->show();
    }
    scMessage->hide();
    lbMessage->move(0, 0);
  }
  const int w = 2 * margin + text->width() + picture;
  const int h = 2 * margin + text->height();
  resize(w, h);
  AlignControls(this);
  if (!edInput->isHidden()) {
    edInput->setGeometry(text->x(), text->y() + text->height() + 5, pnlMessageCenterGround->width(),
                         edInput->sizeHint().height());
    resize(w, h + edInput->height() + 5);
    AlignControls(this);
  }
}

void TfrMessageBox::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  AlignControls(this);
}

}  // namespace korvel::ui
