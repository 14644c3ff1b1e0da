#pragma once
// The wait form's window: a themed form without header and buttons, half transparent,
// with the message frame; a click on the message hides it.
#include <QObject>

#include "objects/U_WaitForm.h"
#include "ui/GroundForm.h"
#include "ui/MsgBox.h"

namespace korvel::ui {

class TWaitFormView : public QObject, public IWaitFormView {
 public:
  explicit TWaitFormView(TfmWait& owner);
  ~TWaitFormView() override;
  void ShowStep(const std::string& caption) override;
  void HideStep() override;
  bool Visible() const override;

  TfmGround* Form;
  TfrMessageBox* Frame;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TfmWait& FOwner;
};

}  // namespace korvel::ui
