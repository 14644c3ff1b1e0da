#pragma once
// The message frame of the themed dialogs: a message and optionally an input line.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <string>

#include "ui/GroundForm.h"

namespace korvel::ui {

class TfrMessageBox : public QFrame, public IDialogFrame {
 public:
  // The configuration is that of the owning TfmGround, else the global one.
  explicit TfrMessageBox(QWidget* owner);

  void SetMessage(const std::string& text);
  void ShowInput(const std::string& text, int maxLength);
  void FocusInput();
  void UpdateLayout() override;

  TPanel *pnlCenterGround, *pnlPictureGround, *pnlMessageGround;
  TPanel *pnlMessageTopBorder, *pnlMessageBottomBorder, *pnlMessageLeftBorder, *pnlMessageRightBorder;
  TPanel* pnlMessageCenterGround;
  QLabel* lbMessage;
  QLineEdit* edInput;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace korvel::ui
