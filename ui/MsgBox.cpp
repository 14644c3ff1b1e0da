// The message frame: a label sized to its text and an optional input line below it.
#include "ui/MsgBox.h"

#include <QGuiApplication>
#include <QScreen>

#include "ui/DialogLook.h"

namespace korvel::ui {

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
  // The input line keeps its left edge and follows the right edge of its parent.
  pnlMessageCenterGround->OnResize = [this] {
    if (!edInput->isHidden()) edInput->resize(std::max(0, pnlMessageCenterGround->width() - edInput->x()), edInput->height());
  };
  auto* form = dynamic_cast<TfmGround*>(owner);
  TDialogsSettings settings = form ? form->Settings() : GlobalDialogsConfigurator().Settings();
  ApplyFontLook(settings.MessageLabelFont, lbMessage);
}

void TfrMessageBox::SetMessage(const std::string& text) { lbMessage->setText(ToQString(text)); }

void TfrMessageBox::ShowInput(const std::string& text, int maxLength) {
  edInput->setVisible(true);
  edInput->setText(ToQString(text));
  edInput->setMaxLength(maxLength > 0 ? maxLength : 32767);
}

void TfrMessageBox::FocusInput() {
  if (!edInput->isHidden()) edInput->setFocus();
}

void TfrMessageBox::UpdateLayout() {
  // Room for measuring first: two thirds of the screen.
  if (QScreen* s = QGuiApplication::primaryScreen()) resize(s->geometry().width() * 2 / 3, s->geometry().height() * 2 / 3);
  AlignControls(this);
  lbMessage->move(0, 0);
  lbMessage->resize(lbMessage->sizeHint());
  const int margin = pnlMessageBottomBorder->height();
  int w = 2 * margin + lbMessage->width() + (pnlPictureGround->isHidden() ? 0 : pnlPictureGround->width());
  int h = 2 * margin + lbMessage->height();
  resize(w, h);
  AlignControls(this);
  if (!edInput->isHidden()) {
    edInput->setGeometry(lbMessage->x(), lbMessage->y() + lbMessage->height() + 5, pnlMessageCenterGround->width(),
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
