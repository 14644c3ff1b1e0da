#pragma once
// The message frame of the themed dialogs: a message and optionally an input line. The
// frame stays within two thirds of the screen: a line too wide is broken after a "/" or a
// blank where it can be (else between two characters), nothing left out, and a message too
// tall scrolls.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <string>

#include "ui/GroundForm.h"

namespace korvel::ui {

class TfrMessageBox : public QFrame, public IDialogFrame {
 public:
  // The configuration is that of the owning TfmGround, else the global one.
  explicit TfrMessageBox(QWidget* owner);

  void SetMessage(const std::string& text);
  // The message as it was given, whatever lines the frame breaks it into.
  const QString& Message() const { return FMessage; }
  void ShowInput(const std::string& text, int maxLength);
  void FocusInput();
  void UpdateLayout() override;

  TPanel *pnlCenterGround, *pnlPictureGround, *pnlMessageGround;
  TPanel *pnlMessageTopBorder, *pnlMessageBottomBorder, *pnlMessageLeftBorder, *pnlMessageRightBorder;
  TPanel* pnlMessageCenterGround;
  QLabel* lbMessage;
  QLineEdit* edInput;
  // Holds lbMessage once the message is taller than the frame may be; hidden otherwise.
  QScrollArea* scMessage;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString FMessage;
};

}  // namespace korvel::ui
