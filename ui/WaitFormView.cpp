// The wait form's window.
#include "ui/WaitFormView.h"

#include <QEvent>

#include "ui/DialogLook.h"

namespace korvel::ui {

TWaitFormView::TWaitFormView(TfmWait& owner) : FOwner(owner) {
  Form = new TfmGround(nullptr, 0);
  Form->setObjectName("fmWait");
  // A tool window without frame that accepts no focus, so showing it does not take focus from the
  // window the user works in.
  Form->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  Form->pnlTop->hide();
  Form->pnlButtons->hide();
  Form->pnlTopBorder->show();
  Frame = new TfrMessageBox(Form);
  Form->EmbedFrame(Frame, true);
  // 125 of 255 makes the window about half transparent.
  Form->setWindowOpacity(125 / 255.0);
  // The label and the four border panels send their events through eventFilter, so a press
  // anywhere on the message reaches the owner.
  for (QObject* o : {static_cast<QObject*>(Frame->lbMessage), static_cast<QObject*>(Frame->pnlMessageTopBorder),
                     static_cast<QObject*>(Frame->pnlMessageBottomBorder), static_cast<QObject*>(Frame->pnlMessageLeftBorder),
                     static_cast<QObject*>(Frame->pnlMessageRightBorder)})
    o->installEventFilter(this);
}

// Form was made without a parent, so the view deletes it.
TWaitFormView::~TWaitFormView() { delete Form; }

void TWaitFormView::ShowStep(const std::string& caption) {
  Form->setWindowTitle(ToQString(caption));
  Frame->SetMessage(caption);
  Form->SizeToFrame();
  Form->show();
  // An empty text shows a window of no size.
  if (caption.empty()) Form->resize(0, 0);
}

void TWaitFormView::HideStep() { Form->hide(); }

bool TWaitFormView::Visible() const { return Form->isVisible(); }

bool TWaitFormView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    FOwner.Click();
    // Returning true consumes the press so the label and panels do not handle it as well.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace korvel::ui
