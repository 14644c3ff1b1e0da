#pragma once
// The program's own themed message and input boxes (a coloured form with a header, thin
// borders and a button bar, its look taken from the dialog configuration), callable from
// any thread through the dialog runner, which hides the wait form first.
#include <cstdint>
#include <string>

#include "objects/U_ThreadDialogs.h"

namespace korvel {

class TThemedDialog : public TThreadDialog {
 public:
  std::string Caption;  // empty: no header, the top border line shows instead
  int32_t ModalResult = mrNone;
  bool Result = false;  // the OK button was pressed
  void Execute() override;
  void DoExecute() override;
};

class TThemedButtonsDialog : public TThemedDialog {
 public:
  std::string YesCaption;  // empty: the OK button keeps "Ok"
  std::string NoCaption;   // empty: no cancel button
};

class TThemedMsgBox : public TThemedButtonsDialog {
 public:
  std::string Message;
};

class TThemedInputBox : public TThemedMsgBox {
 public:
  std::string Text;       // preset, and the entered text on OK
  int32_t MaxLength = 0;  // 0: no limit
};

// True when the user pressed the OK button.
bool ShowThemedMsgBox(const std::string& caption, const std::string& message,
                      const std::string& yesCaption, const std::string& noCaption);
// As above with an input line preset to Text; on true Text holds the entered text.
bool ShowThemedInputBox(const std::string& caption, const std::string& message,
                        const std::string& yesCaption, const std::string& noCaption,
                        std::string& text, int32_t maxLength);

}  // namespace korvel
