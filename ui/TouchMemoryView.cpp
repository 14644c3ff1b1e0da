// The touch-memory window.
#include "ui/TouchMemoryView.h"

#include <QPointer>
#include <functional>

#include "objects/U_ThreadDialogs.h"
#include "ui/GroundForm.h"
#include "ui/MsgBox.h"

namespace korvel::ui {

// Main thread only.
struct TTouchMemoryView::THolder {
  QPointer<TfmGround> Form;
  bool Closed = false;  // a show asked for before the close is not carried out any more
};

namespace {

// Runs Task on the main thread: at once when this is the main thread, else queued there.
void OnMainThread(std::function<void()> task) {
  if (IsMainThread()) task();
  else PostToMainThread(std::move(task));
}

}  // namespace

TTouchMemoryView::TTouchMemoryView() : FHolder(std::make_shared<THolder>()) {}

TTouchMemoryView::~TTouchMemoryView() {
  OnMainThread([holder = FHolder] {
    holder->Closed = true;
    delete holder->Form.data();
  });
}

void TTouchMemoryView::Show(const std::string& Caption, const std::string& Message) {
  OnMainThread([holder = FHolder, Caption, Message] {
    if (holder->Closed || holder->Form) return;
    auto* form = new TfmGround(nullptr, 0);  // no count-down
    form->setObjectName("fmTouchMemory");
    form->setWindowFlag(Qt::WindowStaysOnTopHint);
    form->setModal(false);
    auto* frame = new TfrMessageBox(form);
    frame->SetMessage(Message);
    form->SetCaption(Caption);
    form->pnlButtons->hide();
    form->EmbedFrame(frame, true);
    form->SizeToFrame();
    form->show();
    holder->Form = form;
  });
}

std::unique_ptr<ITouchMemoryWindow> NewTouchMemoryView(TObject*) { return std::make_unique<TTouchMemoryView>(); }

}  // namespace korvel::ui
